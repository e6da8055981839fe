// Interned strings of the browser options and set-up that both modules share (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_CHROME_OPTION_NAMES(X)                                                             \
    X(webdriver, "webdriver")                                                                       \
    X(random, "random")                                                                             \
    X(ChromeOptions, "ChromeOptions")                                                               \
    X(set_capability, "set_capability")                                                             \
    X(add_argument, "add_argument")                                                                 \
    X(add_experimental_option, "add_experimental_option")                                           \
    X(logging_prefs, "goog:loggingPrefs")                                                           \
    X(performance, "performance")                                                                   \
    X(all, "ALL")                                                                                   \
    X(perf_logging_prefs, "perfLoggingPrefs")                                                       \
    X(enable_network, "enableNetwork")                                                              \
    X(enable_page, "enablePage")                                                                    \
    X(disable_notifications, "--disable-notifications")                                             \
    X(disable_popup_blocking, "--disable-popup-blocking")                                           \
    X(prefs, "prefs")                                                                               \
    X(credentials_enable_service, "credentials_enable_service")                                     \
    X(password_manager_enabled, "profile.password_manager_enabled")                                 \
    X(notifications_setting, "profile.default_content_setting_values.notifications")                \
    X(disable_automation_controlled, "--disable-blink-features=AutomationControlled")               \
    X(exclude_switches, "excludeSwitches")                                                          \
    X(enable_automation, "enable-automation")                                                       \
    X(enable_logging, "enable-logging")                                                             \
    X(use_automation_extension, "useAutomationExtension")                                           \
    X(disable_dev_shm_usage, "--disable-dev-shm-usage")                                             \
    X(no_sandbox, "--no-sandbox")                                                                   \
    X(headless, "--headless")                                                                       \
    X(disable_gpu, "--disable-gpu")                                                                 \
    X(no_first_run, "--no-first-run")                                                               \
    X(disable_default_apps, "--disable-default-apps")                                               \
    X(user_agent_chrome_120,                                                                        \
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "          \
      "Chrome/120.0.0.0 Safari/537.36")                                                             \
    X(user_agent_chrome_121,                                                                        \
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "          \
      "Chrome/121.0.0.0 Safari/537.36")                                                             \
    X(choice, "choice")                                                                             \
    X(user_agent_prefix, "user-agent=")                                                             \
    X(disable_features_prefix, "--disable-features=")                                               \
    X(omnibox_popup_features, "WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup")       \
    X(comma, ",")                                                                                   \
    X(execute_script, "execute_script")                                                             \
    X(execute_cdp_cmd, "execute_cdp_cmd")                                                           \
    X(network_enable, "Network.enable")                                                             \
    X(page_enable, "Page.enable")

TARNWICK_NAME_STRUCT(ChromeOptionNames, TARNWICK_CHROME_OPTION_NAMES)
