// The API's exception classes. Their key functions are defined here, so that
// their type information is emitted once and a catch in an application
// matches what the shared library throws.
#include "exlatent/exlatent.hpp"

namespace exlatent {

InvalidInput::InvalidInput(const std::string& message, InputPlace place)
    : std::invalid_argument(message), place_(std::make_shared<const InputPlace>(std::move(place))) {}

InvalidInput::~InvalidInput() = default;

const InputPlace& InvalidInput::place() const noexcept {
  static const InputPlace none;
  return place_ ? *place_ : none;
}

ResourceError::ResourceError(const std::string& message, ResourceShortfall facts)
    : std::runtime_error(message), facts_(std::make_shared<const ResourceShortfall>(std::move(facts))) {}

ResourceError::~ResourceError() = default;

const ResourceShortfall& ResourceError::facts() const noexcept {
  static const ResourceShortfall none;
  return facts_ ? *facts_ : none;
}

const char* resource_name(Resource resource) noexcept {
  switch (resource) {
    case Resource::Memory: return "memory";
    case Resource::AddressSpace: return "address_space";
    case Resource::Threads: return "threads";
    case Resource::PatternCount: return "pattern_count";
    case Resource::TraceWrite: return "trace_write";
    case Resource::Other: break;
  }
  return "other";
}

}  // namespace exlatent
