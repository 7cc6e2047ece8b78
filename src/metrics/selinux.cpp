/*
 * Publishes the host's SELinux status and modes as three gauges. A determination runs the probes,
 * packs the state and its finished gauges into one immutable Determination, and hands it to
 * state_, which is the only thing scrapes and getters read. New forces the first determination,
 * and Collect repeats it once the held one is stale. Descriptors must exist before the first
 * determination, because the gauges are built together with the state.
 */
#include "metrics/selinux.h"

#include "metrics/register.h"

namespace mirebeck::metrics {

std::string_view String(SELinuxStatus status) {
  switch (status) {
    case SELinuxStatus::Disabled: return "disabled";
    case SELinuxStatus::Enabled: return "enabled";
    default: return "unknown";
  }
}

std::string_view String(SELinuxMode mode) {
  switch (mode) {
    case SELinuxMode::Disabled: return "disabled";
    case SELinuxMode::Permissive: return "permissive";
    case SELinuxMode::Enforcing: return "enforcing";
    default: return "unknown";
  }
}

// The clock is kept by reference, so opts.clock must not be null and must outlive the collector.
// state_ uses clock_ during its own construction, so clock_ has to stay declared before it. A
// descriptor failure cannot be returned from here; it is left in initError_ for New to check.
SelinuxCollector::SelinuxCollector(SelinuxOptions opts)
    : logger_(logger::CollectorLog::Level::Info, std::move(opts.logWriter)),
      clock_(*opts.clock),
      probes_(std::move(opts.paths)),
      state_(std::chrono::seconds(300), clock_, StateReading::Counts::EveryRefresh,
             std::make_shared<const Determination>(), clock_.Now()) {
  initializeDescriptors();
}

Result<std::shared_ptr<SelinuxCollector>> SelinuxCollector::New(SelinuxOptions opts) {
  auto c = std::make_shared<SelinuxCollector>(std::move(opts));
  if (c->initError_) return *c->initError_;
  // Runs after the initError_ check because buildDetermination needs all three descriptors. An
  // error here is not fatal, as a host without SELinux also reports one.
  if (Status st = c->state_.RefreshNow([&c](const auto&) { return c->loadSELinuxState(); }); !st.ok()) {
    c->logger_.Warn("Initial SELinux state load failed", {{"error", st.error()}});
  }
  return c;
}

void SelinuxCollector::initializeDescriptors() {
  auto config =
      prom::Desc::New(prom::BuildFQName("node", "selinux", "config_mode"),
                      "Configured SELinux enforcement mode (0: unknown, 1: disabled, 2: permissive, 3: enforcing)", {});
  auto current =
      prom::Desc::New(prom::BuildFQName("node", "selinux", "current_mode"),
                      "Current SELinux enforcement mode (0: unknown, 1: disabled, 2: permissive, 3: enforcing)", {});
  auto enabled = prom::Desc::New(prom::BuildFQName("node", "selinux", "enabled"),
                                 "SELinux status (0: unknown, 1: disabled, 2: enabled)", {});
  // All three are checked before any member is assigned, so a failure leaves every descriptor
  // member unset.
  for (const auto* d : {&config, &current, &enabled}) {
    if (!d->ok()) {
      initError_ = d->error();
      return;
    }
  }
  configModeDesc_ = *config;
  currentModeDesc_ = *current;
  enabledDesc_ = *enabled;
}

void SelinuxCollector::Describe(prom::DescSink& sink) {
  sink.Send(configModeDesc_);
  sink.Send(currentModeDesc_);
  sink.Send(enabledDesc_);
}

void SelinuxCollector::Collect(prom::MetricSink& sink) {
  // The result is empty when the held state was still fresh, so an error is logged only by the
  // scrape that ran the refresh. The held gauges are sent in either case.
  if (auto st = state_.RefreshIfStale([this](const auto&) { return refreshSELinuxState(); }); st && !st->ok()) {
    logger_.Error("Failed to refresh SELinux state", {{"error", st->error()}});
  }
  (void)Update(sink);
}

Status SelinuxCollector::Update(prom::MetricSink& sink) {
  // Holding the snapshot keeps its gauges alive while they are sent, even if another thread
  // publishes a new determination meanwhile.
  const auto held = state_.Current();
  for (const auto& m : held->metrics) sink.Send(m);
  return Status::Ok();
}

SelinuxCollector::StateReading::Refreshed SelinuxCollector::refreshSELinuxState() const {
  logger_.Debug("Refreshing SELinux state");
  return loadSELinuxState();
}

SelinuxCollector::StateReading::Refreshed SelinuxCollector::loadSELinuxState() const {
  logger_.Info("Loading SELinux state");
  // An unsupported host still gets a full state along with the error: status, configured and
  // current mode are all Disabled, so each gauge is 1, and no update time is set.
  if (!probes_.isSELinuxSupported()) {
    auto state =
        buildDetermination(SELinuxStatus::Disabled, SELinuxMode::Disabled, SELinuxMode::Disabled, std::nullopt);
    logger_.Info("SELinux not supported on this system");
    return {std::move(state), Error::From(kSELinuxNotSupported)};
  }

  const SELinuxStatus status = probes_.getSELinuxStatus();
  // The modes are probed independently, and a failed probe leaves only its own mode Unknown while
  // the load still succeeds. An enabled, enforcing host with an unreadable configuration gives
  // enabled 2, config_mode 0 and current_mode 3.
  SELinuxMode configMode = SELinuxMode::Unknown;
  if (auto mode = probes_.getConfigMode(); mode.ok()) {
    configMode = *mode;
  } else {
    logger_.Warn("Failed to get SELinux config mode", {{"error", mode.error()}});
  }
  SELinuxMode currentMode = SELinuxMode::Unknown;
  if (auto mode = probes_.getCurrentMode(); mode.ok()) {
    currentMode = *mode;
  } else {
    logger_.Warn("Failed to get current SELinux mode", {{"error", mode.error()}});
  }
  auto state = buildDetermination(status, configMode, currentMode, clock_.Now());
  logger_.Info(
      "SELinux state loaded",
      {{"status", String(status)}, {"config_mode", String(configMode)}, {"current_mode", String(currentMode)}});
  return {std::move(state), Status::Ok()};
}

std::shared_ptr<const SelinuxCollector::Determination> SelinuxCollector::buildDetermination(
    SELinuxStatus status, SELinuxMode configMode, SELinuxMode currentMode,
    std::optional<utils::TimePoint> updated) const {
  auto d = std::make_shared<Determination>();
  d->state = SELinuxState{status, configMode, currentMode, updated};
  auto add = [&](const prom::DescPtr& desc, int value) {
    // Gauges without labels cannot fail to build.
    if (auto m = prom::NewConstMetric(desc, prom::ValueType::Gauge, value); m.ok()) d->metrics.push_back(std::move(*m));
  };
  // The enum numbers are the published values, so renumbering an enumerator changes what the
  // metric means to its readers.
  add(enabledDesc_, static_cast<int>(status));
  add(configModeDesc_, static_cast<int>(configMode));
  add(currentModeDesc_, static_cast<int>(currentMode));
  return d;
}

SELinuxStatus SelinuxCollector::GetSELinuxStatus() const {
  return state_.Current()->state.Status;
}

SELinuxMode SelinuxCollector::GetConfigMode() const {
  return state_.Current()->state.ConfigMode;
}

SELinuxMode SelinuxCollector::GetCurrentMode() const {
  return state_.Current()->state.CurrentMode;
}

// One snapshot supplies all fields, so they belong together. Calling the single getters in turn
// may straddle a refresh and mix two determinations.
SELinuxState SelinuxCollector::GetState() const {
  return state_.Current()->state;
}

Result<std::shared_ptr<Collector>> NewSelinuxCollector() {
  auto c = SelinuxCollector::New();
  if (!c.ok()) return c.error();
  return std::shared_ptr<Collector>(std::move(*c));
}

void registerSELinuxCollector() {
  RegisterOrAbort("failed to create SELinux collector", NewSelinuxCollector);
}

}  // namespace mirebeck::metrics
