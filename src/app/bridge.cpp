#include "app/bridge.h"

#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <type_traits>

#include "base/json.h"

namespace kelvo {

namespace {

using Args = std::span<const std::string_view>;
using Handler = std::function<Result<std::string>(App&, Args)>;

template <class T>
Status argument(Args args, std::size_t i, T& out) {
  if (i >= args.size()) return {};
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

// Wraps a member function: decodes each argument from JSON, calls, encodes.
template <class Ret, class... P>
Handler boundTo(Ret (App::*fn)(P...)) {
  return [fn](App& app, Args args) -> Result<std::string> {
    std::tuple<std::remove_cvref_t<P>...> values{};
    Status decoded;
    std::size_t i = 0;
    std::apply(
        [&](auto&... v) { ((decoded = decoded ? argument(args, i, v) : decoded, ++i), ...); },
        values);
    if (!decoded) return fail("Некорректные аргументы вызова: %s", decoded.error().message());
    if constexpr (std::is_void_v<Ret>) {
      std::apply([&](auto&... v) { (app.*fn)(v...); }, values);
      return std::string("null");
    } else {
      return answer(std::apply([&](auto&... v) { return (app.*fn)(v...); }, values));
    }
  };
}

const std::vector<std::pair<std::string, Handler>>& table() {
  static const std::vector<std::pair<std::string, Handler>> t = {
      {"State", boundTo(&App::State)},
      {"Cancel", boundTo(&App::Cancel)},
      {"WindowMinimize", boundTo(&App::WindowMinimize)},
      {"WindowToggleMaximize", boundTo(&App::WindowToggleMaximize)},
      {"WindowClose", boundTo(&App::WindowClose)},
      {"OpenURL", boundTo(&App::OpenURL)},
      {"SaveSettings", boundTo(&App::SaveSettings)},
      {"ChooseFolder", boundTo(&App::ChooseFolder)},
      {"ChooseExe", boundTo(&App::ChooseExe)},
      {"ClearCache", boundTo(&App::ClearCache)},
      {"Refresh", boundTo(&App::Refresh)},
      {"RefreshStartup", boundTo(&App::RefreshStartup)},
      {"StartUpdate", boundTo(&App::StartUpdate)},
      {"Launch", boundTo(&App::Launch)},
      {"SelfUpdate", boundTo(&App::SelfUpdate)},
      {"AutoUpdateStartup", boundTo(&App::AutoUpdateStartup)},
      {"CreatePlayerExe", boundTo(&App::CreatePlayerExe)},
      {"ExportConfig", boundTo(&App::ExportConfig)},
      {"PrepareLauncher", boundTo(&App::PrepareLauncher)},
      {"SaveAdmin", boundTo(&App::SaveAdmin)},
      {"Pack", boundTo(&App::Pack)},
      {"UploadPackage", boundTo(&App::UploadPackage)},
      {"TestUploadConnection", boundTo(&App::TestUploadConnection)},
      {"ProbeUploadFingerprint", boundTo(&App::ProbeUploadFingerprint)},
      {"GetWorkshop", boundTo(&App::GetWorkshop)},
      {"SetWorkshopRoot", boundTo(&App::SetWorkshopRoot)},
      {"SaveInterface", boundTo(&App::SaveInterface)},
      {"BuildWorkshop", boundTo(&App::BuildWorkshop)},
      {"PublishWorkshop", boundTo(&App::PublishWorkshop)},
  };
  return t;
}

}  // namespace

const std::vector<std::string>& boundMethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, _] : table())
      n.push_back(name);
    return n;
  }();
  return names;
}

Result<std::string> callBound(App& app, std::string_view method, std::string_view args) {
  for (const auto& [name, handler] : table()) {
    if (name != method) continue;
    std::vector<std::string_view> parts;
    if (!args.empty()) {
      auto split = json::splitArray(args);
      if (!split) return fail("Некорректные аргументы вызова: %s", split.error().message());
      parts = std::move(*split);
    }
    return handler(app, parts);
  }
  return fail("Неизвестный метод: %s", method);
}

Result<std::string> callBoundRequest(App& app, std::string_view body) {
  std::string method;
  std::string_view args;
  try {
    json::Reader r(body);
    if (r.peek() != '{') r.wrongKind("объект");
    r.expect('{');
    r.enter();
    std::string key;
    while (r.nextMember(key)) {
      if (key == "method") {
        json::decode(r, method);
      } else if (key == "args") {
        std::size_t start = r.offset();
        r.skipValue();
        args = body.substr(start, r.offset() - start);
        if (args == "null") args = {};
      } else {
        r.skipValue();
      }
    }
    r.leave();
    r.finish();
  } catch (const json::ParseError& e) {
    return fail("Некорректный вызов: %s", e.message);
  }
  return callBound(app, method, args);
}

}  // namespace kelvo
