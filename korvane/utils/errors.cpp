/*
 * Maps any exception to its kind's name, and writes the description of an exception_ptr to
 * standard error, finding its type by rethrowing it.
 */
#include "korvane/utils/errors.hpp"

#include <cstdio>

namespace korvane {

std::string error_kind(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  return "Exception";
}

namespace {

std::string describe(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to reach the object an exception_ptr holds. Ordinary exceptions
    // are caught first, then the two kinds that are not std::exception, then anything else.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_kind(e) + ": " + e.what();
  } catch (const SystemExit& e) {
    return "SystemExit: " + std::to_string(e.code);
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void print_exception(std::string_view context, std::exception_ptr error) noexcept {
  try {
    std::string text;
    // An empty context writes no line of its own, only the error.
    if (!context.empty()) text.append(context).push_back('\n');
    text += describe(error);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

}  // namespace korvane
