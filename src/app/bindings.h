// BindingTable: the facade's methods by name, as the bridge calls them.
//
// Each entry is a typed adapter made from an ordinary C++ function: the JSON
// arguments are decoded into the function's parameter types (exactly as
// many as it takes), and its result is encoded back:
//   void          -> null
//   Status        -> null, or the error
//   Result<T>     -> T as JSON, or the error
//   T             -> T as JSON (its nlohmann/json mapping)
// so that adding a method is one line:
//   table.Bind("ToggleSystemProxy", this, &App::ToggleSystemProxy);
// The table is filled once, before the bridge starts, and only read after.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "shell/bridge_server.h"

namespace tev::app {

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// A parameter is decoded into the type that owns its value.
template <typename A>
using Stored = std::conditional_t<std::is_same_v<std::decay_t<A>, std::string_view>, std::string,
                                  std::decay_t<A>>;

template <typename R, typename F>
Result<nlohmann::json> encode(F&& run) {
  if constexpr (std::is_void_v<R>) {
    run();
    return nlohmann::json();
  } else if constexpr (std::is_same_v<R, Status>) {
    Status s = run();
    if (!s) return Fail(s.error());
    return nlohmann::json();
  } else if constexpr (IsResult<R>::value) {
    R r = run();
    if (!r) return Fail(r.error());
    return nlohmann::json(*r);
  } else {
    return nlohmann::json(run());
  }
}

template <typename R, typename... A, typename Fn, std::size_t... I>
Result<nlohmann::json> invoke(std::string_view name, const Fn& fn, const nlohmann::json& args,
                              std::index_sequence<I...>) {
  if (args.size() != sizeof...(A)) {
    return Fail(Errorf("%s: expects %d arguments, got %d", name, static_cast<int>(sizeof...(A)),
                       static_cast<int>(args.size())));
  }
  std::tuple<Stored<A>...> decoded;
  std::size_t at = 0;
  try {
    ((at = I, std::get<I>(decoded) = args[I].template get<Stored<A>>()), ...);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("%s: argument %d: %s", name, static_cast<int>(at + 1), e.what()));
  }
  return encode<R>([&]() -> R { return fn(std::get<I>(decoded)...); });
}

}  // namespace detail

class BindingTable final : public shell::CallHandler {
 public:
  using Adapter = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

  template <typename R, typename... A>
  void Bind(std::string name, std::function<R(A...)> fn) {
    std::string label = name;
    add(std::move(name), [label, fn = std::move(fn)](const nlohmann::json& args) {
      return detail::invoke<R, A...>(label, fn, args, std::index_sequence_for<A...>{});
    });
  }
  template <typename Obj, typename R, typename... A>
  void Bind(std::string name, Obj* obj, R (Obj::*method)(A...)) {
    Bind<R, A...>(std::move(name),
                  std::function<R(A...)>([obj, method](A... a) { return (obj->*method)(a...); }));
  }
  template <typename Obj, typename R, typename... A>
  void Bind(std::string name, const Obj* obj, R (Obj::*method)(A...) const) {
    Bind<R, A...>(std::move(name),
                  std::function<R(A...)>([obj, method](A... a) { return (obj->*method)(a...); }));
  }
  template <typename R, typename... A>
  void Bind(std::string name, R (*fn)(A...)) {
    Bind<R, A...>(std::move(name), std::function<R(A...)>(fn));
  }

  // Unknown names fail with "unknown method: <name>"; an exception inside a
  // method becomes its error.
  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args) override;

  bool Has(std::string_view name) const { return adapters_.contains(name); }
  std::vector<std::string> Names() const;

 private:
  void add(std::string name, Adapter adapter);

  std::map<std::string, Adapter, std::less<>> adapters_;
};

}  // namespace tev::app
