#pragma once
// The error kinds of the system. Ordinary errors derive from korvane::Error (and so from
// std::exception); an exit request and a keyboard interrupt deliberately do not, so that an
// ordinary `catch (const std::exception&)` lets them pass to the process's edge.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind's name as the system reports it ("ValueError").
  virtual const char* kind() const noexcept = 0;
};

#define KORVANE_ERROR_KIND(Name)                                 \
  class Name : public Error {                                    \
   public:                                                       \
    using Error::Error;                                          \
    const char* kind() const noexcept override { return #Name; } \
  };

KORVANE_ERROR_KIND(ValueError)
KORVANE_ERROR_KIND(RuntimeError)
KORVANE_ERROR_KIND(FileNotFoundError)
KORVANE_ERROR_KIND(KeyError)
KORVANE_ERROR_KIND(TypeError)
KORVANE_ERROR_KIND(ImportError)
KORVANE_ERROR_KIND(OSError)

#undef KORVANE_ERROR_KIND

// A request to end the process with `code`; not an ordinary error.
struct SystemExit {
  int code;
};

// An interrupt from the terminal while no handler for SIGINT is installed; not an ordinary error.
struct KeyboardInterrupt {};

// The kind's name of any error: our own kinds by name, anything else "Exception".
std::string error_kind(const std::exception& error);

// Writes `context` and the error as "Kind: message" to standard error, directly (never through
// the logger). Understands every exception type, ours or not.
void print_exception(std::string_view context, std::exception_ptr error) noexcept;

}  // namespace korvane
