// The module state as a whole, and each subsystem's view of it.
#include "state.h"

namespace tarnwick {

ModuleState& module_state(PyObject* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) throw_error_set();
    // A method can outlive its module's state: a call during interpreter
    // shutdown, after the state was cleared, must fail cleanly.
    if (!state->scraper_class) {
        PyErr_SetString(PyExc_RuntimeError, "tarnwick.gleanwork is not initialised or has been torn down");
        throw_error_set();
    }
    return *state;
}

SharedState& shared_state(PyObject* module) { return module_state(module); }

// Every SharedState is the base of a ModuleState.
const BrowserNames& browser_names(const SharedState& st) { return static_cast<const ModuleState&>(st).browser; }
const ChromeOptionNames& chrome_option_names(const SharedState& st) {
    return static_cast<const ModuleState&>(st).chrome;
}
const InputNames& input_names(const SharedState& st) { return static_cast<const ModuleState&>(st).input; }
const CaptureNames& capture_names(const SharedState& st) { return static_cast<const ModuleState&>(st).capture; }
const capture::StockJson& stock_json(const SharedState& st) { return static_cast<const ModuleState&>(st).stock_json; }
const ExtractNames& extract_names(const SharedState& st) { return static_cast<const ModuleState&>(st).extract; }
const RecordLayouts& record_layouts(const SharedState& st) {
    return static_cast<const ModuleState&>(st).record_layouts;
}
const OutputNames& output_names(const SharedState& st) { return static_cast<const ModuleState&>(st).output; }
const PipelineNames& pipeline_names(const SharedState& st) { return static_cast<const ModuleState&>(st).pipeline; }
const InteractiveNames& interactive_names(const SharedState& st) { return static_cast<const ModuleState&>(st).interactive; }

}  // namespace tarnwick
