// The table of bound methods: name → handler taking the page's JSON
// arguments and answering a JSON result or an error. Each command family
// binds its own rows (a static `bind(MethodTable&)`); assembleMethods puts
// the families together for one edition in the page's order.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/texts.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvo {

using MethodArgs = std::span<const std::string_view>;
using MethodHandler = std::function<Result<std::string>(App&, MethodArgs)>;

// The answer of the player edition to an administrator method.
Status refuseAdministratorMethod(App& app);

namespace method_detail {

template <class T>
Status argument(MethodArgs args, std::size_t i, T& out) {
  if (i >= args.size()) return {};  // a missing argument counts as null
  return json::parse(args[i], out);
}

template <class R>
Result<std::string> answer(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return std::unexpected(r.error());
    return std::string("null");
  } else if constexpr (requires { typename T::error_type; }) {
    if (!r) return std::unexpected(r.error());
    return json::compact(*r);
  } else {
    return json::compact(r);
  }
}

// Decodes the arguments as P..., then answers what `run(app, values...)`
// returns. Arguments of the wrong JSON kind fail before `run` is called.
template <class... P, class Run>
MethodHandler decoded(Run run) {
  return [run](App& app, MethodArgs args) -> Result<std::string> {
    std::tuple<std::remove_cvref_t<P>...> values{};
    Status ok;
    std::size_t i = 0;
    std::apply([&](auto&... v) { ((ok = ok ? argument(args, i, v) : ok, ++i), ...); }, values);
    if (!ok) return fail(texts::kBadCallArguments, ok.error().message());
    using Ret = decltype(std::apply([&](auto&... v) { return run(app, v...); }, values));
    if constexpr (std::is_void_v<Ret>) {
      std::apply([&](auto&... v) { run(app, v...); }, values);
      return std::string("null");
    } else {
      return answer(std::apply([&](auto&... v) { return run(app, v...); }, values));
    }
  };
}

// Calls a family's method: on the core itself, or on the family's view of it.
template <class Family, class Ret, class... P>
auto caller(Ret (Family::*fn)(P...)) {
  return [fn](App& app, auto&... v) -> Ret {
    if constexpr (std::is_same_v<Family, App>) {
      return (app.*fn)(v...);
    } else {
      Family family(app);
      return (family.*fn)(v...);
    }
  };
}

}  // namespace method_detail

class MethodTable {
 public:
  explicit MethodTable(std::string_view kind) : admin_(kind == kAdminKind) {}

  // A method of both editions.
  template <class Family, class Ret, class... P>
  void add(std::string name, Ret (Family::*fn)(P...)) {
    put(std::move(name), method_detail::decoded<P...>(method_detail::caller(fn)));
  }

  // An administrator method. The player edition still decodes its arguments
  // and then answers the one generic refusal.
  template <class Family, class Ret, class... P>
  void addAdmin(std::string name, Ret (Family::*fn)(P...)) {
    addAdmin(std::move(name), fn, refuseAdministratorMethod);
  }

  // The same with the player edition's own answer, `player(App&)`.
  template <class Family, class Ret, class... P, class PlayerAnswer>
  void addAdmin(std::string name, Ret (Family::*fn)(P...), PlayerAnswer player) {
    if (admin_) return add(std::move(name), fn);
    put(std::move(name),
        method_detail::decoded<P...>([player](App& app, auto&...) { return player(app); }));
  }

  bool adminEdition() const { return admin_; }
  // The handler of `name`, or nullptr.
  const MethodHandler* find(std::string_view name) const;
  // Every method name in the table's order.
  std::vector<std::string> names() const;

 private:
  void put(std::string name, MethodHandler handler);

  bool admin_;
  std::vector<std::pair<std::string, MethodHandler>> rows_;
};

// The table of one edition: every family's rows, in the page's order.
MethodTable assembleMethods(std::string_view kind);

}  // namespace kelvo
