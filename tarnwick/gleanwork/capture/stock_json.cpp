// The snapshot of json's decoding, and its check at each use.
#include "capture/stock_json.h"

#include "core/compat.h"

namespace tarnwick::capture {
namespace {

// The class's own attribute `name` (what its instances find first, since
// JSONDecoder's only base is object).
Ref class_member(PyObject* cls, PyObject* name) {
    // Reads the type's own dict, so no descriptor or base-class lookup runs and a stored function
    // comes back unbound. A missing name gives an empty Ref.
    Ref dict = Ref::checked(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    return dict_item(dict.get(), name);
}

// The default decoder as JSONDecoder() leaves it: no hooks, the stock
// number parsers, strict, and the C scanner (json.scanner.c_make_scanner).
bool default_configuration(const CaptureNames& n, PyObject* attributes) {
    // c_make_scanner is the C scanner type, or None when the C accelerator is absent, and
    // PyType_Check rejects the None case. A decoder using the pure Python scanner therefore counts
    // as not stock.
    Ref scanner_module = Ref::checked(PyImport_ImportModule("json.scanner"));
    Ref c_scanner = getattr(scanner_module.get(), n.c_make_scanner);
    Ref scan = dict_item(attributes, n.scan_once);
    if (!scan || !PyType_Check(c_scanner.get()) || reinterpret_cast<PyObject*>(Py_TYPE(scan.get())) != c_scanner.get())
        return false;
    struct Expected {
        PyObject* name;
        PyObject* value;
    };
    // Matched by identity: parse_float must be float itself and strict must be the True singleton.
    // An attribute missing from the instance dict reads as null and fails the match.
    const Expected expected[] = {
        {n.object_hook, Py_None},
        {n.object_pairs_hook, Py_None},
        {n.parse_float, reinterpret_cast<PyObject*>(&PyFloat_Type)},
        {n.parse_int, reinterpret_cast<PyObject*>(&PyLong_Type)},
        {n.strict, Py_True},
    };
    for (const Expected& e : expected) {
        Ref value = dict_item(attributes, e.name);
        if (value.get() != e.value) return false;
    }
    return true;
}

}  // namespace

// Returns 0 whether or not json is stock, and only the stock case sets decoder. A null decoder
// makes holds answer false for good.
int StockJson::init(const CaptureNames& n, PyObject* json_module) {
    try {
        Ref fn = getattr(json_module, n.loads);
        // loads must be a plain function whose globals are the json module's dict, so the
        // _default_decoder it reads is the one checked below.
        if (!PyFunction_Check(fn.get()) || PyFunction_GET_GLOBALS(fn.get()) != PyModule_GetDict(json_module))
            return 0;
        PyObject* globals = PyFunction_GET_GLOBALS(fn.get());
        Ref instance = dict_item(globals, n.default_decoder);
        Ref cls = dict_item(globals, n.JSONDecoder);
        if (!instance || !cls || reinterpret_cast<PyObject*>(Py_TYPE(instance.get())) != cls.get()) return 0;
        Ref instance_dict = Ref::checked(PyObject_GenericGetDict(instance.get(), nullptr));
        if (!default_configuration(n, instance_dict.get())) return 0;
        Ref decode_fn = class_member(cls.get(), n.decode);
        Ref raw_decode_fn = class_member(cls.get(), n.raw_decode);
        if (!decode_fn || !raw_decode_fn) return 0;
        // Every check comes before any field is set, and only this copy can fail, so a failure
        // leaves every field null.
        attributes = Ref::checked(PyDict_Copy(instance_dict.get())).release();
        loads_code = Py_NewRef(PyFunction_GET_CODE(fn.get()));
        loads = fn.release();
        decoder_class = cls.release();
        decode = decode_fn.release();
        raw_decode = raw_decode_fn.release();
        decoder = instance.release();
        return 0;
    } catch (const PyErrorSet&) {
        return -1;
    }
}

bool StockJson::holds(const CaptureNames& n, PyObject* fn) const {
    if (!decoder || fn != loads || PyFunction_GET_CODE(fn) != loads_code) return false;
    Ref instance = dict_item(PyFunction_GET_GLOBALS(fn), n.default_decoder);
    // __class__ and the module's _default_decoder can both be reassigned, so both are checked
    // again on each use.
    if (instance.get() != decoder || reinterpret_cast<PyObject*>(Py_TYPE(decoder)) != decoder_class) return false;
    if (class_member(decoder_class, n.decode).get() != decode) return false;
    if (class_member(decoder_class, n.raw_decode).get() != raw_decode) return false;
    Ref instance_dict = Ref::checked(PyObject_GenericGetDict(decoder, nullptr));
    // Compares the decoder's dict with the import-time copy by dict equality. An error raised
    // while comparing propagates.
    return check(PyObject_RichCompareBool(instance_dict.get(), attributes, Py_EQ)) == 1;
}

}  // namespace tarnwick::capture
