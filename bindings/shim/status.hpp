// How the bindings' routines report to their host: a status code and a
// message in the host's buffer; no exception crosses into the host.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::host {

enum Status { kDone = 0, kInvalidInput = 1, kResource = 2, kBreakdown = 3, kOther = 4 };

// Thrown inside a routine to report a numerical breakdown.
struct BreakdownReport : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void report(int* status, int code, char* message, const int* message_size,
                   const char* text) {
  *status = code;
  if (*message_size <= 0) return;
  const std::size_t room = static_cast<std::size_t>(*message_size) - 1;
  const std::size_t n = std::min(room, std::strlen(text));
  std::memcpy(message, text, n);
  message[n] = '\0';
}

// Runs body, turning every exception into a status and its message.
template <class Body>
void guarded(int* status, char* message, const int* message_size, Body body) noexcept {
  try {
    report(status, kDone, message, message_size, "");
    body();
  } catch (const InvalidInput& e) {
    report(status, kInvalidInput, message, message_size, e.what());
  } catch (const ResourceError& e) {
    report(status, kResource, message, message_size, e.what());
  } catch (const BreakdownReport& e) {
    report(status, kBreakdown, message, message_size, e.what());
  } catch (const std::bad_alloc&) {
    report(status, kResource, message, message_size, "not enough memory");
  } catch (const std::exception& e) {
    report(status, kOther, message, message_size, e.what());
  } catch (...) {
    report(status, kOther, message, message_size, "unknown failure");
  }
}

// Counts below 1 cannot describe arrays; they go to the API as 0 so that its
// checks name them.
inline std::size_t count(const int* n) { return *n > 0 ? static_cast<std::size_t>(*n) : 0; }

// The host's J x K sign codes when it gives them (constrained mode), else none.
inline std::optional<std::vector<int>> codes_of(bool given, const int* sign_code,
                                                std::size_t cells) {
  if (!given) return std::nullopt;
  return std::vector<int>(sign_code, sign_code + cells);
}

}  // namespace exlatent::host
