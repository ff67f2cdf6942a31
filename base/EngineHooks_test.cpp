/*
 * Checks the default hooks, and checks that installing a partial set replaces only the members it
 * fills in.
 */
#include "base/EngineHooks.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(EngineHooks, DefaultsNeverAskNorCancel) {
    const EngineHooks& hooks = CurrentEngineHooks();
    std::string password = "untouched";
    EXPECT_FALSE(hooks.AskPassword("Password for T", password));
    EXPECT_FALSE(hooks.Progress(ovppCompactDB, 50));
    hooks.ShowError("dropped");
}

TEST(EngineHooks, InstalledHooksReplaceOnlyWhatTheyFillIn) {
    EngineHooks fake;
    fake.Progress = [](TovProgressProcess process, double percent) { return process == ovppRepairDB && percent > 10; };
    // The previous set is kept and reinstalled at the end so that later tests see the defaults
    // again.
    const EngineHooks previous = SetEngineHooks(fake);
    EXPECT_TRUE(CurrentEngineHooks().Progress(ovppRepairDB, 20));
    EXPECT_FALSE(CurrentEngineHooks().Progress(ovppRepairDB, 5));
    std::string password;
    // AskPassword was left empty in fake, so WithDefaults gave it the refusing default.
    EXPECT_FALSE(CurrentEngineHooks().AskPassword("?", password));  // still the default
    SetEngineHooks(previous);
    EXPECT_FALSE(CurrentEngineHooks().Progress(ovppRepairDB, 20));
}

}  // namespace
}  // namespace kelo
