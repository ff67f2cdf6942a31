/*
 * Keeps one process-wide EngineHooks, created on first use with do-nothing defaults, and fills any
 * empty member with its default on install so that every member stays callable.
 */
#include "base/EngineHooks.h"

#include <utility>

namespace kelo {

namespace {

EngineHooks WithDefaults(EngineHooks hooks) {
    if (!hooks.AskPassword) hooks.AskPassword = [](const std::string&, std::string&) { return false; };
    if (!hooks.Progress) hooks.Progress = [](TovProgressProcess, double) { return false; };
    if (!hooks.ShowError) hooks.ShowError = [](const std::string&) {};
    return hooks;
}

EngineHooks& Installed() {
    static EngineHooks hooks = WithDefaults({});
    return hooks;
}

}  // namespace

const EngineHooks& CurrentEngineHooks() { return Installed(); }

// std::exchange hands back the hooks being replaced.
EngineHooks SetEngineHooks(EngineHooks hooks) { return std::exchange(Installed(), WithDefaults(std::move(hooks))); }

}  // namespace kelo
