#ifndef DEFER_H
#define DEFER_H

// C++ only. Scope-exit cleanup: `defer({ free(p); });` registers a body that
// runs when control leaves the enclosing block by any ordinary path, after a
// return value has been stored, newest registration first. A fatal stop
// (abort) runs nothing.
//
// The guard holds the lambda itself, not a std::function: registering and
// running allocate nothing, and the call is direct. The lambda captures by
// reference, so it sees variables as they are when it runs.

#ifndef __cplusplus
#error "defer.h is C++ only"
#endif

#include <type_traits>
#include <utility>

namespace sm_defer {

template <typename F>
class [[nodiscard]] guard {
  static_assert(std::is_same_v<std::invoke_result_t<F&>, void>, "a deferred action returns nothing");

 public:
  explicit guard(F&& f) noexcept : f_(std::move(f)) {}
  ~guard() { cleanup_deferred(&f_); }

  guard(guard const&) = delete;
  guard& operator=(guard const&) = delete;
  guard(guard&&) = delete;
  guard& operator=(guard&&) = delete;

 private:
  // Runs the action the slot holds; called once, by the destructor only.
  static void cleanup_deferred(F* d) { (*d)(); }

  F f_;
};

}  // namespace sm_defer

#define SM_DEFER_CAT2(a, b) a##b
#define SM_DEFER_CAT(a, b) SM_DEFER_CAT2(a, b)

// Each use declares a uniquely named guard, so any number may stand in one
// block; destruction order of locals gives newest-first.
#define defer(...) ::sm_defer::guard SM_DEFER_CAT(sm_defer_slot_, __COUNTER__)([&]() -> void __VA_ARGS__)

#endif
