// Export: the store's rows back into the formats of a harvest.
#include "harvest/store/export.h"

#include "harvest/files.h"
#include "harvest/parser.h"
#include "harvest/progress.h"

namespace tarnwick::harvest {

// The list comes from the store method that matches request.what. Its length is stored in count
// before encoding. The ternary then maps figures to RecordKind::figures, comments to
// RecordKind::comment, and anything else to RecordKind::post.
Ref export_bytes(State& st, PyObject* module, Store& store, const ExportRequest& request, Py_ssize_t& count) {
    Ref items;
    switch (request.what) {
        case ExportWhat::posts: items = store.posts(request.selection); break;
        case ExportWhat::figures: items = store.figures(request.selection); break;
        case ExportWhat::comments: items = store.comments(request.selection); break;
    }
    // count is the number of items in the list, so for figures it counts figures rows, which is
    // the wording export_command prints.
    count = PyList_GET_SIZE(items.get());
    const RecordKind kind = request.what == ExportWhat::figures    ? RecordKind::figures
                            : request.what == ExportWhat::comments ? RecordKind::comment
                                                                   : RecordKind::post;
    return encode_records(st, module, items.get(), request.format, kind);
}

Py_ssize_t export_store(State& st, PyObject* module, PyObject* target, const ExportRequest& request) {
    // The false opens an existing store only, so a missing file fails instead of being created by
    // the export.
    Store store(st, module, target, false);
    Py_ssize_t count = 0;
    Ref data = export_bytes(st, module, store, request, count);
    // data already holds every encoded byte, so the store is closed before the output is written
    // and does not stay open through a slow or failing write.
    store.close();
    write_output(request.output, {PyBytes_AS_STRING(data.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()))});
    return count;
}

int export_command(State& st, PyObject* module, PyObject* args) {
    Ref target = attr(args, "db");
    Ref format = attr(args, "format");
    Ref output = attr(args, "output");
    Ref page = attr(args, "page");
    Ref since = attr(args, "since");
    Ref until = attr(args, "until");
    // Stored pages are UTF-8 text: command-line bytes that are not name none of them.
    if (page.get() != Py_None && !PyUnicode_AsUTF8AndSize(page.get(), nullptr)) {
        clear_only(PyExc_UnicodeEncodeError);
        raise_reason(st.harvest_error, "--page %R is no page address (its bytes are not UTF-8)", page.get());
    }
    Ref dash = text("-");
    ExportRequest request;
    request.selection = Selection{page.get(), since.get(), until.get()};
    request.format = parse_format(format.get());
    // figures is checked first, so it wins when both flags are set.
    request.what = flag_attr(args, "figures")    ? ExportWhat::figures
                   : flag_attr(args, "comments") ? ExportWhat::comments
                                                 : ExportWhat::posts;
    request.output = output.get() == Py_None ? dash.get() : output.get();
    const Py_ssize_t count = export_store(st, module, target.get(), request);
    // Output to standard output prints no summary. Neither does --quiet (checked next).
    if (output.get() == Py_None || PyUnicode_Compare(output.get(), dash.get()) == 0) return 0;
    const char* what = request.what == ExportWhat::figures ? "figures rows" : request.what == ExportWhat::comments ? "comments" : "posts";
    if (flag_attr(args, "quiet")) return 0;
    // For example, "done: 12 posts written to out.json".
    Ref summary = Ref::checked(PyUnicode_FromFormat("done: %zd %s written to %U\n", count, what, output.get()));
    write_stderr(utf8_text(summary.get()));
    return 0;
}

}  // namespace tarnwick::harvest
