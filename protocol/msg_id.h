// MsgId: one CMPP Msg_Id as a value.
//
// A Msg_Id travels as 8 bytes. Its value is those bytes read most
// significant first, and its fields lie over the value from the top:
// month (4 bits), day (5), hour (5), minute (6), second (6), gateway code
// (22), sequence (16). The records' uint64_t Msg_Id fields hold the 8 wire
// bytes as they travelled (a memcpy), which is what wire() gives back.
//
// A gateway that answers a submit to n numbers with one Msg_Id stands for
// the range first, first.plus(1), ... first.plus(n - 1): one per
// destination, in the order of the destinations.
//
// text() is the one way the project prints a Msg_Id: the 16 lowercase hex
// digits of the wire bytes, in wire order. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/export.h"

class KESTRIX_API MsgId {
 public:
  MsgId() = default;

  // From the 8 bytes at `bytes8`, in wire order.
  static MsgId from_wire(const void* bytes8);
  // From a record's Msg_Id field (its wire bytes as stored).
  static MsgId from_wire(uint64_t wire_as_stored_in_records);
  // From the value (the wire bytes read most significant first).
  static MsgId from_value(uint64_t value);
  // From the fields; each is cut to its width.
  static MsgId from_fields(int month, int day, int hour, int minute, int second, uint32_t gateway,
                           uint16_t sequence);

  uint64_t value() const { return m_value; }
  // As it sits in the records' uint64_t Msg_Id fields.
  uint64_t wire() const;

  int month() const { return static_cast<int>(m_value >> 60 & 0xF); }
  int day() const { return static_cast<int>(m_value >> 55 & 0x1F); }
  int hour() const { return static_cast<int>(m_value >> 50 & 0x1F); }
  int minute() const { return static_cast<int>(m_value >> 44 & 0x3F); }
  int second() const { return static_cast<int>(m_value >> 38 & 0x3F); }
  uint32_t gateway() const { return static_cast<uint32_t>(m_value >> 16 & 0x3FFFFF); }
  uint16_t sequence() const { return static_cast<uint16_t>(m_value & 0xFFFF); }

  // The identifier `i` places further on in a range: the sequence field
  // steps (65535 goes on with 0); time and gateway fields stay.
  MsgId plus(uint32_t i) const;
  // Whether this lies in the range of `count` identifiers from `first`:
  // true with `index` set to its place.
  bool in_range(MsgId first, uint32_t count, uint32_t& index) const;

  // "c5345240000c0001": the wire bytes in hex.
  std::string text() const;
  // 16 hex digits (the wire bytes, as text() prints them) or a decimal
  // value. False when the text is neither.
  static bool parse(const std::string& text, MsgId& out);

  friend bool operator==(MsgId, MsgId) = default;

 private:
  uint64_t m_value = 0;
};
