/*
 * Keeps running upload and download totals and turns each sample into a snapshot for the page.
 * AddRates and AddConnections both measure the gap since lastTick_ and pass byte counts to
 * addTotals. addTotals adds them only for a plausible gap but always moves lastTick_, so one long
 * gap is skipped and counting resumes with the next sample. Without Begin or Reset, the first gap
 * runs from the default WallTime and adds nothing.
 */
#include "core/appcore/traffic_account.h"

#include "core/traffic/format.h"

namespace tev::appcore {

namespace {

constexpr double kMaxGapSeconds = 10;

double secondsBetween(WallTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string rateText(double bytesPerSecond) {
  return traffic::FormatBytes(traffic::WholeBytes(bytesPerSecond)) + "/s";
}

// A counter that went down adds nothing instead of a negative amount.
std::int64_t growth(std::int64_t now, std::int64_t before) {
  return now > before ? now - before : 0;
}

}  // namespace

void TrafficAccount::Begin(WallTime now) {
  lastTick_ = now;
  prevConnTraffic_.clear();
}

void TrafficAccount::Reset(WallTime now) {
  uploadTotal_ = 0;
  downloadTotal_ = 0;
  Begin(now);
}

void TrafficAccount::addTotals(double seconds, std::int64_t up, std::int64_t down, WallTime now) {
  // Samples 0.9 s apart add their bytes. A 12 s gap, or a zero or negative one, adds nothing.
  if (seconds > 0 && seconds < kMaxGapSeconds) {
    uploadTotal_ += up;
    downloadTotal_ += down;
  }
  lastTick_ = now;
}

TrafficSnapshot TrafficAccount::AddRates(const std::string& up, const std::string& down,
                                         double upRaw, double downRaw, WallTime now) {
  double s = secondsBetween(lastTick_, now);
  // For example, upRaw 1000 B/s over 0.9 s adds 900 bytes to the upload total.
  addTotals(s, traffic::WholeBytes(s * upRaw), traffic::WholeBytes(s * downRaw), now);
  return snapshot(up + "/s", down + "/s", upRaw, downRaw);
}

TrafficSnapshot TrafficAccount::AddConnections(const std::vector<traffic::RawConnection>& list,
                                               WallTime now) {
  double s = secondsBetween(lastTick_, now);
  // A zero or negative gap would divide by zero or flip the rate's sign, so 1 s is used instead.
  // That 1 s also reaches addTotals, so such a sample's growth still counts.
  if (s <= 0) s = 1;
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> seen;
  for (const traffic::RawConnection& c : list) {
    if (!traffic::IsProxyConnection(c)) continue;
    // Every proxied connection is remembered, new or not, so its growth counts from the next
    // sample. Connections missing from this list are forgotten when seen replaces the map.
    seen[c.id] = {c.upload, c.download};
    auto before = prevConnTraffic_.find(c.id);
    if (before == prevConnTraffic_.end()) continue;
    up += growth(c.upload, before->second.first);
    down += growth(c.download, before->second.second);
  }
  prevConnTraffic_ = std::move(seen);
  addTotals(s, up, down, now);
  // For example, 1800 bytes grown over 0.9 s gives 2000 B/s.
  double upRate = static_cast<double>(up) / s;
  double downRate = static_cast<double>(down) / s;
  return snapshot(rateText(upRate), rateText(downRate), upRate, downRate);
}

TrafficSnapshot TrafficAccount::Zero() const { return snapshot("0 B/s", "0 B/s", 0, 0); }

TrafficSnapshot TrafficAccount::snapshot(std::string up, std::string down, double upRaw,
                                         double downRaw) const {
  return {std::move(up),
          std::move(down),
          upRaw,
          downRaw,
          traffic::FormatBytes(uploadTotal_),
          traffic::FormatBytes(downloadTotal_),
          uploadTotal_,
          downloadTotal_};
}

}  // namespace tev::appcore
