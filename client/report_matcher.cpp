#include "client/internal/report_matcher.h"

#include <algorithm>
#include <cstring>

#include "protocol/internal/wire.h"
#include "protocol/msg_id.h"

namespace {

std::string report_number(const cmpp_smgtosp& record) {
  const auto& number = record.body.deliver.Report.Dest_terminal_Id;
  return kestrix::detail::fixed_text(number, static_cast<int>(sizeof number));
}

}  // namespace

bool same_terminal_number(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  if (shorter.empty()) return false;
  for (const char* prefix : {"86", "+86", "0086"}) {
    const size_t n = std::strlen(prefix);
    if (longer.size() == shorter.size() + n && longer.compare(0, n, prefix) == 0 &&
        longer.compare(n, std::string::npos, shorter) == 0)
      return true;
  }
  return false;
}

namespace kestrix::detail {

void ReportMatcher::add(uint64_t ticket, const std::vector<Accepted>& parts,
                        const std::vector<std::string>& destinations,
                        std::vector<SenderReport>& out) {
  for (const Accepted& accepted : parts) {
    const uint64_t serial = m_next_serial++;
    Part& p = m_open[serial];
    p.ticket = ticket;
    p.pk_number = accepted.pk_number;
    p.msg_id = accepted.msg_id;
    p.destinations = destinations;
    p.reported.assign(destinations.size(), false);
    p.open = destinations.size();
    m_by_msg_id.emplace(accepted.msg_id, Entry{serial, -1});
    const MsgId first = MsgId::from_wire(accepted.msg_id);
    for (uint32_t i = 1; i < destinations.size(); ++i)
      m_by_msg_id.emplace(first.plus(i).wire(), Entry{serial, static_cast<int>(i)});
  }
  while (m_open.size() > capacity) drop(m_open.begin()->first);
  if (m_waiting_ids.empty()) return;

  // The reports that waited for these Msg_Ids (each part's own and those of
  // its range), in the order they came.
  std::vector<uint64_t> indexes;
  for (const Accepted& accepted : parts) {
    const MsgId first = MsgId::from_wire(accepted.msg_id);
    for (uint32_t i = 0; i < std::max<size_t>(destinations.size(), 1); ++i) {
      auto [from, to] = m_waiting_ids.equal_range(i == 0 ? accepted.msg_id : first.plus(i).wire());
      for (auto it = from; it != to; ++it) indexes.push_back(it->second);
    }
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (uint64_t index : indexes) {
    Waiting& waiting = m_waiting[index - m_waiting_first];
    size_t place = 0;
    bool repeat = false;
    if (waiting.taken) continue;
    const uint64_t serial = find(waiting.record, false, place, repeat);
    if (serial == 0) continue;
    waiting.taken = true;
    forget_waiting(waiting.record.body.deliver.Report.Msg_Id, index);
    attribute(waiting.record, serial, place, repeat, out);
  }
}

void ReportMatcher::take(const cmpp_smgtosp& record, Clock::time_point now,
                         std::vector<SenderReport>& out) {
  size_t place = 0;
  bool repeat = false;
  if (const uint64_t serial = find(record, false, place, repeat); serial != 0) {
    attribute(record, serial, place, repeat, out);
    return;
  }
  const uint64_t msg_id = record.body.deliver.Report.Msg_Id;  // packed: copy before binding
  m_waiting_ids.emplace(msg_id, m_waiting_first + m_waiting.size());
  m_waiting.push_back({now, record, false});
}

void ReportMatcher::expire(Clock::time_point now, std::vector<SenderReport>& out) {
  while (!m_waiting.empty() && (m_waiting.front().taken || m_waiting.front().when + wait <= now)) {
    Waiting& front = m_waiting.front();
    if (!front.taken) {
      forget_waiting(front.record.body.deliver.Report.Msg_Id, m_waiting_first);
      size_t place = 0;
      bool repeat = false;
      if (const uint64_t serial = find(front.record, true, place, repeat); serial != 0) {
        attribute(front.record, serial, place, repeat, out);
      } else {
        ++m_unmatched;
        SenderReport report;
        report.record = front.record;
        out.push_back(std::move(report));
      }
    }
    m_waiting.pop_front();
    ++m_waiting_first;
  }
}

ReportMatcher::Clock::time_point ReportMatcher::next_expiry() const {
  if (m_waiting.empty()) return Clock::time_point::max();
  // Taken ones at the front go with the next expire.
  return m_waiting.front().taken ? Clock::time_point::min() : m_waiting.front().when + wait;
}

uint64_t ReportMatcher::find(const cmpp_smgtosp& record, bool copies, size_t& place, bool& repeat) {
  const uint64_t msg_id = record.body.deliver.Report.Msg_Id;  // packed: copy before binding
  const std::string number = report_number(record);
  uint64_t open_serial = 0, copy_serial = 0;
  size_t open_place = 0, copy_place = 0;
  auto [from, to] = m_by_msg_id.equal_range(msg_id);
  for (auto it = from; it != to; ++it) {
    const Entry& entry = it->second;
    const Part* p = part(entry.serial);
    if (!p) continue;
    const size_t begin = entry.place < 0 ? 0 : static_cast<size_t>(entry.place);
    const size_t end = entry.place < 0 ? p->destinations.size() : begin + 1;
    for (size_t i = begin; i < end; ++i) {
      if (!same_terminal_number(p->destinations[i], number)) continue;
      if (!p->reported[i]) {
        if (open_serial == 0 || entry.serial < open_serial ||
            (entry.serial == open_serial && i < open_place)) {
          open_serial = entry.serial;
          open_place = i;
        }
        break;  // the first place without a report is this part's
      }
      if (copy_serial == 0 || entry.serial < copy_serial ||
          (entry.serial == copy_serial && i < copy_place)) {
        copy_serial = entry.serial;
        copy_place = i;
      }
    }
  }
  if (open_serial != 0) {
    place = open_place;
    repeat = false;
    return open_serial;
  }
  if (copies && copy_serial != 0) {
    place = copy_place;
    repeat = true;
    return copy_serial;
  }
  return 0;
}

void ReportMatcher::attribute(const cmpp_smgtosp& record, uint64_t serial, size_t place,
                              bool repeat, std::vector<SenderReport>& out) {
  Part* p = part(serial);
  SenderReport report;
  report.ticket = p->ticket;
  report.pk_number = p->pk_number;
  report.dest_index = static_cast<int>(place);
  report.destination = p->destinations[place];
  report.repeat = repeat;
  report.record = record;
  if (!repeat) {
    p->reported[place] = true;
    --p->open;
  }
  report.part_reported = p->open == 0;
  out.push_back(std::move(report));
  if (repeat || p->open > 0) return;
  // Every destination reported: the part is kept a while for copies only.
  m_reported.insert(m_open.extract(serial));
  m_reported_order.push_back(serial);
  while (m_reported.size() > kept_reported) {
    const uint64_t oldest = m_reported_order.front();
    m_reported_order.pop_front();
    drop(oldest);
  }
}

ReportMatcher::Part* ReportMatcher::part(uint64_t serial) {
  if (auto it = m_open.find(serial); it != m_open.end()) return &it->second;
  if (auto it = m_reported.find(serial); it != m_reported.end()) return &it->second;
  return nullptr;
}

void ReportMatcher::drop(uint64_t serial) {
  const Part* p = part(serial);
  if (!p) return;
  const MsgId first = MsgId::from_wire(p->msg_id);
  for (uint32_t i = 0; i < std::max<size_t>(p->destinations.size(), 1); ++i) {
    auto [from, to] = m_by_msg_id.equal_range(i == 0 ? p->msg_id : first.plus(i).wire());
    for (auto it = from; it != to; ++it)
      if (it->second.serial == serial) {
        m_by_msg_id.erase(it);
        break;
      }
  }
  if (m_open.erase(serial) == 0) m_reported.erase(serial);
}

void ReportMatcher::forget_waiting(uint64_t msg_id, uint64_t index) {
  auto [from, to] = m_waiting_ids.equal_range(msg_id);
  for (auto it = from; it != to; ++it)
    if (it->second == index) {
      m_waiting_ids.erase(it);
      return;
    }
}

}  // namespace kestrix::detail
