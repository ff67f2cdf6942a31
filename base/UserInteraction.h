// What the storage layers may ask of whoever drives them: the manager fills it in, tests install fakes.
#pragma once

#include <functional>
#include <string>

namespace kelo {

struct UserInteraction {
    std::function<bool(const std::string& prompt, std::string& password)> AskPassword;  // false = cancel
    std::function<void(const std::string& message)> ShowError;
};

}  // namespace kelo
