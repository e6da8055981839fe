// The module state as a whole, and each subsystem's view of it.
#include "state.h"

#include "core/module_state.h"

namespace tarnwick {

// A method can outlive its module's state: a call during interpreter
// shutdown, after the state was cleared, must fail cleanly.
ModuleState& module_state(PyObject* module) {
    return live_module_state(module, &ModuleState::scraper_class, "tarnwick.gleanwork");
}

SharedState& shared_state(PyObject* module) { return module_state(module); }

// Every SharedState is the base of a ModuleState.
const BrowserNames& browser_names(const SharedState& st) { return static_cast<const ModuleState&>(st).browser; }
const ChromeOptionNames& chrome_option_names(const SharedState& st) {
    return static_cast<const ModuleState&>(st).chrome;
}
const InputNames& input_names(const SharedState& st) { return static_cast<const ModuleState&>(st).input; }
const ClickNames& click_names(const SharedState& st) { return static_cast<const ModuleState&>(st).click; }
const CaptureNames& capture_names(const SharedState& st) { return static_cast<const ModuleState&>(st).capture; }
const GraphqlNames& graphql_names(const SharedState& st) { return static_cast<const ModuleState&>(st).graphql; }
const capture::StockJson& stock_json(const SharedState& st) { return static_cast<const ModuleState&>(st).stock_json; }
const posts::PostState& post_state(const SharedState& st) { return static_cast<const ModuleState&>(st).posts; }
const OutputNames& output_names(const SharedState& st) { return static_cast<const ModuleState&>(st).output; }
const PipelineNames& pipeline_names(const SharedState& st) { return static_cast<const ModuleState&>(st).pipeline; }
const InteractiveNames& interactive_names(const SharedState& st) { return static_cast<const ModuleState&>(st).interactive; }

}  // namespace tarnwick
