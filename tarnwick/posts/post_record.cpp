// The post record built from one story node: identity, author, text, counts,
// pictures and creation time read here, the rest asked of the other readers
// (through the instance, when the class runs them). A story that cannot be
// read gives no record at all.

#include "core/reading.h"
#include "posts/time_text.h"
#include "posts/names.h"
#include "posts/media.h"
#include "posts/page_info.h"
#include "posts/record_layout.h"
#include "posts/story_walk.h"
#include "posts/parser.h"

#include <optional>

namespace tarnwick::posts {
namespace {

using namespace reading;


// Lookups along a path of mappings, where an empty Ref stands for a fresh
// empty mapping that no other code can see: reading from it gives nothing,
// so an exact dict's missing key costs no allocation. A dict subclass still
// receives a real new mapping as the default of its own get.
Ref path_step(const PostNames& n, PyObject* obj, PyObject* key) {
    if (!obj) return {};
    if (PyDict_CheckExact(obj)) return dict_item(obj, key);
    return get_or_new_dict(n, obj, key);
}

// obj.get(key), obj possibly the unseen empty mapping.
Ref path_value(const PostNames& n, PyObject* obj, PyObject* key) {
    if (!obj) return Ref::borrow(Py_None);
    return get(n, obj, key);
}

// A picture field read as a mapping: a null or any other value that is not a
// mapping reads as if the key were missing, so it costs only itself.
Ref picture_mapping(const PostNames& n, PyObject* obj, PyObject* key) {
    Ref v = path_step(n, obj, key);
    if (v && !is_dict(v.get())) return {};
    return v;
}

// obj.get(key, []) read as a list of elements: null counts as empty (an empty Ref).
Ref picture_list(const PostNames& n, PyObject* obj, PyObject* key) {
    if (!obj) return {};
    Ref v = PyDict_CheckExact(obj) ? dict_item(obj, key) : get_or_new_list(n, obj, key);
    if (v && v.get() == Py_None) return {};
    return v;
}

// media → first → "uri", else media → second → "uri", else media → third → "uri":
// the first truthy address, each lookup made only when the ones before gave nothing.
Ref first_uri(const PostNames& n, PyObject* media, PyObject* first, PyObject* second, PyObject* third) {
    for (PyObject* key : {first, second, third}) {
        Ref image = picture_mapping(n, media, key);
        Ref uri = path_value(n, image.get(), n.uri);
        if (truthy(uri.get())) return uri;
    }
    return {};
}

void append_to(const PostNames& n, PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        check(PyList_Append(list, item));
        return;
    }
    Ref r = Ref::checked(PyObject_CallMethodOneArg(list, n.append, item));
}

// The picture addresses of one attachment element, given its attachment
// mapping, and its media mapping once asked for (media(): a Ref).
template <class Media>
void collect_element_urls(const PostNames& n, PyObject* att_data, const Media& media_of, PyObject* media_urls) {
    Ref all_subs = picture_mapping(n, att_data, n.all_subattachments);
    Ref nodes = picture_list(n, all_subs.get(), n.nodes);
    if (nodes && truthy(nodes.get())) {
        // A multi-picture attachment gives only its nodes' pictures.
        for_each_element(nodes.get(), [&](PyObject* node) {
            if (!is_dict(node)) return false;
            Ref media = picture_mapping(n, node, n.media);
            Ref uri = first_uri(n, media.get(), n.image, n.photo_image, n.viewer_image);
            if (uri) append_to(n, media_urls, uri.get());
            return false;
        });
        return;
    }
    Ref media = media_of();
    if (media && truthy(media.get())) {
        Ref uri = first_uri(n, media.get(), n.photo_image, n.image, n.viewer_image);
        if (uri) append_to(n, media_urls, uri.get());
    }
}

// The picture addresses of the story's attachments, in order.
void collect_media_urls(const PostNames& n, PyObject* attachments, PyObject* media_urls) {
    for_each_element(attachments, [&](PyObject* attachment) {
        if (!is_dict(attachment)) return false;
        Ref styles = picture_mapping(n, attachment, n.styles);
        Ref att_data = picture_mapping(n, styles.get(), n.attachment);
        collect_element_urls(
            n, att_data.get(), [&] { return picture_mapping(n, att_data.get(), n.media); }, media_urls);
        return false;
    });
}

// The same over the attachments read once.
void collect_media_urls(const PostNames& n, const media::Attachments& attachments, PyObject* media_urls) {
    for (const media::ElementMappings& m : attachments.elements)
        collect_element_urls(
            n, m.attachment.get(), [&] { return Ref::borrow(m.media.get()); }, media_urls);
}

// The video data the record reads: the parser's own values, or a mapping
// (an override's, or the values handed to an override), read afresh.
struct VideoSource {
    std::optional<media::VideoData> values;
    Ref mapping;

    // The mapping, made from the values when an override is to get it.
    PyObject* handed_out(const PostNames& n) {
        if (values) {
            mapping = values->mapping(n);
            values.reset();
        }
        return mapping.get();
    }
    Ref view_count(const PostNames& n) const {
        return values ? Ref::borrow(values->view_count.get()) : get(n, mapping.get(), n.view_count);
    }
};

// The creation time in seconds: comet_sections → timestamp → story →
// creation_time when each level is a mapping and the value is truthy, else
// the story's own creation_time.
Ref creation_seconds(const PostNames& n, PyObject* post) {
    Ref created = Ref::borrow(Py_None);
    Ref sections = PyDict_CheckExact(post) ? dict_item(post, n.comet_sections) : get_or_new_dict(n, post, n.comet_sections);
    if (!sections || is_dict(sections.get())) {
        Ref stamp = path_step(n, sections.get(), n.timestamp);
        if (!stamp || is_dict(stamp.get())) {
            Ref story = path_step(n, stamp.get(), n.story);
            if (!story || is_dict(story.get())) created = path_value(n, story.get(), n.creation_time);
        }
    }
    if (!truthy(created.get())) created = get(n, post, n.creation_time);
    return created;
}

// The page information the record reads: the parser's own values, or the
// mapping an override of _extract_page_info gave, read afresh at each use (a
// reader called meanwhile, an override of _format_attachments say, may
// change it).
class PageInfoSource {
public:
    explicit PageInfoSource(const PostNames& n) : n_(n) {}
    page_info::PageInfo values;
    Ref mapping;

    // page_info.get(key, dflt)
    Ref get(PyObject* key, PyObject* dflt = nullptr) const {
        return mapping ? reading::get(n_, mapping.get(), key, dflt) : values.get(n_, key, dflt);
    }

private:
    const PostNames& n_;
};

// The base address followed by the page's handle, or the base address alone.
Ref profile_address(const PostNames& n, const PageInfoSource& page_info) {
    Ref handle = page_info.get(n.profile_handle);
    if (!truthy(handle.get())) return Ref::borrow(n.site_base_url);
    Ref stored = page_info.get(n.profile_handle, n.empty_text);
    Ref text = Ref::checked(PyObject_Format(stored.get(), nullptr));
    return Ref::checked(PyUnicode_Concat(n.site_base_url, text.get()));
}

void build_record(Parser& p, PyObject* post, PyObject* organized_posts) {
    const PostNames& n = p.n;

    Ref post_id = get(n, post, n.post_id);
    if (!truthy(post_id.get())) post_id = get(n, post, n.id);
    Ref permalink = get(n, post, n.permalink_url);

    Ref author_name = Ref::borrow(Py_None);
    {
        Ref feedback = path_step(n, post, n.feedback);
        // "owning_profile" in feedback, then feedback["owning_profile"]: one lookup in an exact dict.
        Ref profile;
        if (feedback && PyDict_CheckExact(feedback.get()))
            profile = dict_item(feedback.get(), n.owning_profile);
        else if (feedback && contains(feedback.get(), n.owning_profile))
            profile = subscript(feedback.get(), n.owning_profile);
        if (profile) author_name = get(n, profile.get(), n.name);
    }

    // The text, and with it what the badge search of _detect_verification
    // will find: one walk of the story answers both.
    Ref post_text;
    std::optional<page_info::KnownBadge> badge;
    {
        StoryFindings found;
        if (PyDict_CheckExact(post) && p.own(Reader::extract_text_from_comet_sections) && walk_story(n, post, found, p.walk_room)) {
            post_text = std::move(found.text);
            badge = page_info::KnownBadge{found.verified_badge, p.foreign_calls()};
            p.begin_plain_story();
        } else {
            Ref sections = get_or_new_dict(n, post, n.comet_sections);
            post_text = p.read(Reader::extract_text_from_comet_sections, {sections.get()});
        }
    }

    Ref ufi_feedback = p.read(Reader::get_ufi_feedback, {post});
    Ref likes;
    {
        Ref raw = get(n, ufi_feedback.get(), n.reaction_count);
        likes = p.read(Reader::extract_number, {raw.get()});
    }

    Ref comments;
    {
        Ref renderer = path_step(n, ufi_feedback.get(), n.comments_count_summary_renderer);
        Ref comments_feedback = path_step(n, renderer.get(), n.feedback);
        Ref instance = path_step(n, comments_feedback.get(), n.comment_rendering_instance);
        Ref comments_obj = path_step(n, instance.get(), n.comments);
        Ref raw = path_value(n, comments_obj.get(), n.total_count);
        comments = p.read(Reader::extract_number, {raw.get()});
        if (comments.get() == Py_None) {
            raw = path_value(n, comments_feedback.get(), n.total_comment_count);
            comments = p.read(Reader::extract_number, {raw.get()});
        }
        if (comments.get() == Py_None) {
            raw = path_value(n, renderer.get(), n.count);
            comments = p.read(Reader::extract_number, {raw.get()});
        }
    }

    Ref shares;
    {
        Ref raw = get(n, ufi_feedback.get(), n.share_count);
        shares = p.read(Reader::extract_number, {raw.get()});
    }

    Ref media_urls = Ref::checked(PyList_New(0));
    Ref attachments = get_or_new_list(n, post, n.attachments);
    if (attachments.get() == Py_None) attachments = Ref::checked(PyList_New(0));
    // The attachments of a story the walk found to be plain decoded JSON are
    // read once for every reader that is the parser's own: reading the story
    // runs no code, so they hold while nothing foreign runs
    // (bench/bench_extract.py --instructions).
    media::Attachments read_once;
    const bool once = badge && read_once.read(p, attachments.get());
    if (once)
        collect_media_urls(n, read_once, media_urls.get());
    else
        collect_media_urls(n, attachments.get(), media_urls.get());

    Ref created_time = creation_seconds(n, post);
    if (truthy(created_time.get())) {
        Ref text;
        swallow_exception([&] { text = utc_time_text(p, created_time.get(), n.post_time_format); });
        created_time = text ? std::move(text) : Ref::borrow(Py_None);
    }

    if (!truthy(post_text.get()) && !truthy(post_id.get())) return;

    Ref reactions = p.read(Reader::extract_reactions_breakdown, {ufi_feedback.get()});
    Ref hashtags = p.read(Reader::extract_hashtags, {post_text.get()});
    auto own_once = [&](Reader r) { return once && read_once.current(p) && p.own(r); };
    Ref post_type = own_once(Reader::determine_post_type)
                        ? Ref::borrow(media::post_type(n, read_once))
                        : p.read(Reader::determine_post_type, {post, attachments.get()});
    VideoSource video_data;
    if (own_once(Reader::extract_video_data))
        video_data.values = media::video_data(p, read_once);
    else
        video_data.mapping = p.read(Reader::extract_video_data, {attachments.get()});
    // The parser's own page information is kept as values, never read back from a mapping.
    PageInfoSource page_info(n);
    if (badge && p.own(Reader::extract_page_info))
        page_info::read_page_info(p, post, &*badge, page_info.values);
    else
        page_info.mapping = p.read(Reader::extract_page_info, {post});
    Ref is_sponsored = p.read(Reader::check_if_sponsored, {post});

    // The 27 keys come in place, in order; each value is set at its turn
    // ("is_page" comes holding its True).
    NewMapping record(new_from_layout(p.st.layouts.post_record));
    record.set(n.url, permalink);
    record.set(n.post_id, post_id);
    Ref user_url = profile_address(n, page_info);
    record.set(n.user_url, user_url);
    record.set(n.user_username_raw, author_name);
    record.set(n.content, post_text);
    record.set(n.date_posted, created_time);
    record.set(n.num_comments, comments);
    record.set(n.num_shares, shares);
    {
        // {"type": "Like", "num": likes or 0}
        NewMapping likes_type(new_from_layout(p.st.layouts.likes_type));
        if (truthy(likes.get())) likes_type.set(n.num, likes);
        record.set(n.num_likes_type, likes_type.release());
    }
    record.set(n.likes, likes);
    record.set(n.count_reactions_type, reactions);
    record.set(n.hashtags, hashtags);
    record.set(n.post_type, post_type);
    record.set(n.is_sponsored, is_sponsored);
    if (video_data.values && own_once(Reader::format_attachments))
        record.set(n.attachments, media::formatted(n, read_once, *video_data.values));
    else
        record.set(n.attachments,
                   p.read(Reader::format_attachments, {attachments.get(), video_data.handed_out(n)}));
    record.set(n.media_urls, media_urls);
    record.set(n.page_name, author_name);
    record.set(n.profile_id, page_info.get(n.profile_id));
    // A mapping is read afresh: a reader called since may have changed it.
    record.set(n.page_url, page_info.mapping ? profile_address(n, page_info) : Ref::borrow(user_url.get()));
    record.set(n.profile_handle, page_info.get(n.profile_handle, n.empty_text));
    record.set(n.page_is_verified, page_info.get(n.is_verified, Py_False));
    record.set(n.shortcode, post_id);
    record.set(n.timestamp, utc_now_text(p, n.page_time_format));
    record.set(n.permalink_url, permalink);
    record.set(n.created_time, created_time);
    record.set(n.author_name, author_name);

    // Optional keys, each test reading its value afresh.
    {
        Ref views = video_data.view_count(n);
        if (views.get() != Py_None && greater_than_zero(views.get())) record.set(n.video_view_count, views);
    }
    {
        Ref followers = page_info.get(n.followers);
        if (followers.get() != Py_None) record.set(n.page_followers, followers);
    }
    struct Optional {
        PyObject* source;
        PyObject* key;
    };
    const Optional optional[] = {
        {n.category, n.page_category},     {n.intro, n.page_intro},
        {n.profile_picture, n.page_logo},  {n.cover_photo, n.header_image},
        {n.website, n.page_external_website}, {n.email, n.page_email},
        {n.creation_time, n.page_creation_time},
    };
    for (const Optional& o : optional) {
        Ref value = page_info.get(o.source);
        if (!truthy(value.get())) continue;
        record.set(o.key, value);
        if (o.key == n.page_logo) record.set(n.avatar_image_url, value);
    }

    append_to(n, organized_posts, record.get());
}

}  // namespace

// _extract_post_data(post, organized_posts): appends one record or nothing.
Ref reader_extract_post_data(Parser& p, PyObject* const* args) {
    PyObject* post = args[0];
    PyObject* organized_posts = args[1];
    struct EndStory {
        Parser& p;
        ~EndStory() { p.end_story(); }
    } end{p};
    swallow_exception([&] { build_record(p, post, organized_posts); });
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick::posts
