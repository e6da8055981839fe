// Interned names of the browser options and set-up that both modules share
// (see core/names.h); the switches and user agents are texts, in options.cpp.
#pragma once

#include "core/names.h"

#define TARNWICK_CHROME_OPTION_NAMES(X)                                                             \
    X(str_webdriver, "webdriver")                                                                   \
    X(str_random, "random")                                                                         \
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
    X(prefs, "prefs")                                                                               \
    X(credentials_enable_service, "credentials_enable_service")                                     \
    X(password_manager_enabled, "profile.password_manager_enabled")                                 \
    X(notifications_setting, "profile.default_content_setting_values.notifications")                \
    X(exclude_switches, "excludeSwitches")                                                          \
    X(enable_automation, "enable-automation")                                                       \
    X(enable_logging, "enable-logging")                                                             \
    X(use_automation_extension, "useAutomationExtension")                                           \
    X(choice, "choice")                                                                             \
    X(execute_script, "execute_script")                                                             \
    X(execute_cdp_cmd, "execute_cdp_cmd")                                                           \
    X(network_enable, "Network.enable")                                                             \
    X(page_enable, "Page.enable")

TARNWICK_NAME_STRUCT(ChromeOptionNames, TARNWICK_CHROME_OPTION_NAMES)
