// The templates of the fixed-layout mappings.
#include "posts/record_layout.h"

namespace tarnwick::posts {

int RecordLayouts::init(const PostNames& n) {
    // In the order the post record lists them.
    PyObject* const keys[] = {
        n.url,          n.post_id,      n.user_url,   n.user_username_raw,    n.content,    n.date_posted,
        n.num_comments, n.num_shares,   n.num_likes_type, n.likes,           n.count_reactions_type,
        n.hashtags,     n.post_type,    n.is_sponsored,   n.attachments,     n.media_urls, n.page_name,
        n.profile_id,   n.page_url,     n.profile_handle, n.page_is_verified, n.shortcode, n.is_page,
        n.timestamp,    n.permalink_url, n.created_time,  n.author_name,
    };
    post_record = PyDict_New();
    if (!post_record) return -1;
    for (PyObject* key : keys)
        if (PyDict_SetItem(post_record, key, key == n.is_page ? Py_True : Py_None) < 0) return -1;
    likes_type = PyDict_New();
    if (!likes_type) return -1;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(likes_type, n.type, n.Like) < 0 || PyDict_SetItem(likes_type, n.num, zero.get()) < 0)
        return -1;
    return 0;
}

// A dict that never lost a key is copied whole, table and all.
Ref new_from_layout(PyObject* layout) { return Ref::checked(PyDict_Copy(layout)); }

}  // namespace tarnwick::posts
