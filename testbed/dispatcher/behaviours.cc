#include "dispatcher/behaviours.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "dispatcher/commands.h"

namespace velk::standin {

namespace {

// One table serves both lookups; BehaviourName falls back to "normal" for a value missing from it.
constexpr std::pair<Behaviour, std::string_view> kNames[] = {
    {Behaviour::kNormal, "normal"},       {Behaviour::kUnavailable, "503"},
    {Behaviour::kHang, "hang"},           {Behaviour::kDamaged, "damaged"},
    {Behaviour::kTextPlain, "textplain"}, {Behaviour::kTruncated, "truncated"},
};

}  // namespace

std::string_view BehaviourName(Behaviour b) {
  for (const auto& [value, name] : kNames) {
    if (value == b) return name;
  }
  return "normal";
}

Result<Behaviour> ParseBehaviour(std::string_view name) {
  for (const auto& [value, known] : kNames) {
    if (known == name) return value;
  }
  return Error(EINVAL, fmt::format("unknown behaviour \"{}\" (normal, 503, hang, damaged, "
                                   "textplain, truncated)",
                                   name));
}

Error Behaviours::Set(const Json& settings) {
  if (!settings.is_object()) return Error(EINVAL, "behaviours: want a JSON object");
  // Changes are only collected here. Any error returns before the lock is taken, so modes_ stays
  // untouched. "*" expands to every command name, and when a command is set twice its last change
  // in items() order wins.
  std::vector<std::pair<std::string, Behaviour>> changes;
  for (const auto& member : settings.items()) {
    const std::string& key = member.key();
    if (key != "*" && !IsCommandName(key)) {
      return Error(EINVAL, fmt::format("behaviours: unknown command \"{}\"", key));
    }
    if (!member.value().is_string()) {
      return Error(EINVAL, fmt::format("behaviours: \"{}\": want a string", key));
    }
    auto b = ParseBehaviour(member.value().get<std::string>());
    if (!b) return b.error().Wrap(fmt::format("behaviours: \"{}\"", key));
    if (key == "*") {
      for (std::string_view name : CommandNames()) changes.emplace_back(name, *b);
    } else {
      changes.emplace_back(key, *b);
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [command, b] : changes) modes_[command] = b;
  }
  // Waking after the lock is released lets each held request re-check its own command under the
  // mutex.
  changed_.notify_all();
  return {};
}

Error Behaviours::SetFromOption(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Error(EINVAL, fmt::format("-behaviour {}: want Command=behaviour", text));
  }
  Json settings = Json::object();
  // The text is split at the first '=', so "Book=503" sets Book to 503. A missing '=' is refused
  // before any JSON is built.
  settings[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return Set(settings);
}

Behaviour Behaviours::For(std::string_view command) const {
  std::lock_guard lock(mu_);
  auto it = modes_.find(command);
  return it == modes_.end() ? Behaviour::kNormal : it->second;
}

Json Behaviours::Table() const {
  Json table = Json::object();
  for (std::string_view name : CommandNames()) {
    table[std::string(name)] = BehaviourName(For(name));
  }
  return table;
}

bool Behaviours::BeginHang() {
  std::lock_guard lock(mu_);
  // When the cap is reached the caller must not wait. Each true return has to be matched by
  // exactly one WaitWhileHanging, which gives the place back.
  if (hanging_ >= kMaxHanging) return false;
  ++hanging_;
  return true;
}

void Behaviours::WaitWhileHanging(std::string_view command) {
  std::unique_lock lock(mu_);
  // The wait ends when the command is removed, is set to anything but hang, or Stop has run.
  changed_.wait(lock, [&] {
    auto it = modes_.find(command);
    return stopping_ || it == modes_.end() || it->second != Behaviour::kHang;
  });
  --hanging_;
}

int Behaviours::hanging() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

void Behaviours::Stop() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is never reset, so any hang that begins after Stop passes straight through.
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace velk::standin
