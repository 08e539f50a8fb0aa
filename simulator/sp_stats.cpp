#include "simulator/sp_stats.h"

#include <ctime>
#include <limits>

namespace kestrix::simulator {

namespace {

constexpr size_t kAtTimeLength = 16;
constexpr int kQuarterHourSeconds = 15 * 60;
constexpr int64_t kDaySeconds = 24 * 3600;

uint32_t clamp32(uint64_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

// Reads s[at] and s[at + 1] unchecked, so the caller must have verified the length first.
bool two_digits(const std::string& s, size_t at, int& out) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::optional<std::chrono::milliseconds> at_time_ahead(const std::string& at_time,
                                                       std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (at_time.size() != kAtTimeLength) return std::nullopt;
  int yy, mo, dd, hh, mi, ss, nn;
  if (!two_digits(at_time, 0, yy) || !two_digits(at_time, 2, mo) || !two_digits(at_time, 4, dd) ||
      !two_digits(at_time, 6, hh) || !two_digits(at_time, 8, mi) || !two_digits(at_time, 10, ss) ||
      at_time[12] < '0' || at_time[12] > '9' || !two_digits(at_time, 13, nn))
    return std::nullopt;
  const int tenths = at_time[12] - '0';
  const char p = at_time[15];
  if (p == 'R') {
    const int64_t s =
        ((static_cast<int64_t>(yy) * 365 + mo * 30 + dd) * kDaySeconds) + hh * 3600 + mi * 60 + ss;
    return milliseconds(s * 1000 + tenths * 100);
  }
  if ((p != '+' && p != '-') || mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 ||
      ss > 59 || nn > 48)
    return std::nullopt;
  std::tm local{};
  local.tm_year = 100 + yy;
  local.tm_mon = mo - 1;
  local.tm_mday = dd;
  local.tm_hour = hh;
  local.tm_min = mi;
  local.tm_sec = ss;
  // The text is a local time `nn` quarter hours ahead of UTC ('+') or behind it ('-').
  const int64_t offset = static_cast<int64_t>(nn) * kQuarterHourSeconds * (p == '+' ? 1 : -1);
  const int64_t utc_s = static_cast<int64_t>(timegm(&local)) - offset;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(utc_s)) +
                    milliseconds(tenths * 100);
  const auto ahead = std::chrono::duration_cast<milliseconds>(when - now);
  return ahead.count() > 0 ? ahead : milliseconds(0);
}

// Call with m_lock held. The day comes from the message, so an outcome that arrives after midnight
// still lands in the row where the submit was counted. A missing row is created with zeros.
SpStats::Counts& SpStats::counts_locked(const Message& message) {
  return m_counts[Key{message.sp, message.day, message.service_id}];
}

// Call with m_lock held and a valid iterator. The due-time entry goes first, because its iterator
// is stored in the registry entry that the second erase destroys.
SpStats::Message SpStats::remove_locked(std::unordered_map<uint64_t, Entry>::iterator it) {
  Message message = std::move(it->second.message);
  m_by_due.erase(it->second.by_due);
  m_pending.erase(it);
  return message;
}

// A duplicate pending Msg_Id is refused before anything is counted, so false leaves the totals
// unchanged.
bool SpStats::accepted(const Message& message, bool pending) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (pending) {
    if (m_pending.count(message.msg_id)) return false;
    auto by_due = m_by_due.emplace(message.due, message.msg_id);
    m_pending.emplace(message.msg_id, Entry{message, by_due});
  }
  Counts& c = counts_locked(message);
  c.submitted += message.messages;
  c.users += message.users;
  if (!pending) c.delivered += message.users;
  return true;
}

std::vector<SpStats::Message> SpStats::take_due(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<Message> due;
  // Both indexes change together under the lock, so the find always succeeds; each removal brings
  // the next earliest message to the front.
  while (!m_by_due.empty() && m_by_due.begin()->first <= now)
    due.push_back(remove_locked(m_pending.find(m_by_due.begin()->second)));
  return due;
}

std::optional<SpStats::Message> SpStats::take(uint64_t msg_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_pending.find(msg_id);
  if (it == m_pending.end()) return std::nullopt;
  return remove_locked(it);
}

// Books only `users` recipients, so a message whose recipients end in different states can be
// settled in several calls.
void SpStats::settle(const Message& message, const std::string& stat, uint32_t users) {
  std::lock_guard<std::mutex> guard(m_lock);
  Counts& c = counts_locked(message);
  if (stat == kStatDelivered)
    c.delivered += users;
  else
    c.failed += users;
}

bool SpStats::cancel(const std::string& sp, uint64_t msg_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_pending.find(msg_id);
  // Another SP's message gets the same answer as an unknown id and stays pending.
  if (it == m_pending.end() || it->second.message.sp != sp) return false;
  const Message message = remove_locked(it);
  counts_locked(message).failed += message.users;
  return true;
}

void SpStats::mo_delivered(const std::string& sp, const std::string& day,
                           const std::string& service_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counts[Key{sp, day, service_id}].mo_delivered;
}

void SpStats::mo_failed(const std::string& sp, const std::string& day,
                        const std::string& service_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counts[Key{sp, day, service_id}].mo_failed;
}

void SpStats::query(const std::string& sp, const std::string& day, uint8_t query_type,
                    const std::string& query_code, cmpp_query_resp& answer) const {
  Counts sum;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (query_type == 1) {
      auto it = m_counts.find(Key{sp, day, query_code});
      if (it != m_counts.end()) sum = it->second;
    } else if (query_type == 0) {
      for (auto it = m_counts.lower_bound(Key{sp, day, ""});
           it != m_counts.end() && std::get<0>(it->first) == sp && std::get<1>(it->first) == day;
           ++it) {
        const Counts& c = it->second;
        sum.submitted += c.submitted;
        sum.users += c.users;
        sum.delivered += c.delivered;
        sum.failed += c.failed;
        sum.mo_delivered += c.mo_delivered;
        sum.mo_failed += c.mo_failed;
      }
    }
  }
  cmpp_query_resp& q = answer;
  q.MT_TLMsg = clamp32(sum.submitted);
  q.MT_Tlusr = clamp32(sum.users);
  q.MT_Scs = clamp32(sum.delivered);
  q.MT_FL = clamp32(sum.failed);
  const uint64_t settled = sum.delivered + sum.failed;
  q.MT_WT = clamp32(sum.users > settled ? sum.users - settled : 0);
  q.MO_Scs = clamp32(sum.mo_delivered);
  q.MO_WT = 0;
  q.MO_FL = clamp32(sum.mo_failed);
}

size_t SpStats::pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending.size();
}

// Only a snapshot: once the lock is released, another thread may add an earlier message or remove
// this one.
std::optional<SpStats::Clock::time_point> SpStats::next_due() const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_by_due.empty()) return std::nullopt;
  return m_by_due.begin()->first;
}

}  // namespace kestrix::simulator
