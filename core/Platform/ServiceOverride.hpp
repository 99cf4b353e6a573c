#pragma once
// The one mechanism behind Service::current() for the newer platform services: the
// system's instance unless a test has put another in place with ScopedService<Service>.
//
//   const AudioProcessList& AudioProcessList::current() { return currentService(system()); }
//   using ScopedAudioProcessList = ScopedService<AudioProcessList>;
//
// Scopes nest and restore what was in force before them. Create a scope before starting
// the threads that read the service and end it after they end.

#include <atomic>

namespace vorn {

namespace detail {
template <class Service>
inline std::atomic<const Service*> serviceOverride{nullptr};
}  // namespace detail

template <class Service>
const Service& currentService(const Service& system) {
  const Service* replacement = detail::serviceOverride<Service>.load(std::memory_order_acquire);
  return replacement ? *replacement : system;
}

template <class Service>
class ScopedService {
 public:
  explicit ScopedService(const Service& replacement)
      : previous_(detail::serviceOverride<Service>.exchange(&replacement, std::memory_order_acq_rel)) {}
  ~ScopedService() { detail::serviceOverride<Service>.store(previous_, std::memory_order_release); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  const Service* previous_;
};

}  // namespace vorn
