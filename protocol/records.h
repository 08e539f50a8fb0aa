// The CMPP records that cross the library's boundary.
//
// The records have CMPP 3.0's widths and hold a CMPP 2.0 packet as well:
// its shorter texts zero-filled to the wider fields, the fields 2.0 lacks
// (the terminal types, LinkID) zero when read and ignored when written.
//
// cmpp_smgtosp (gateway to SP) and cmpp_sptosmg (SP to gateway) hold one
// packet in decoded form: the three header fields in host order, then one
// area shared by the decoded bodies of that direction. cmpp_pkg holds any
// packet, for the trace only. All records are packed; programs on both sides
// of the library's boundary depend on this exact layout, so every size and
// the key offsets are fixed below with static_asserts.
//
// Conventions inside the records: integers in host order; Msg_Id the 8 bytes
// as they came off the wire (least significant first for identifiers this
// library makes); texts fixed-width, zero-filled, without a terminator when
// full (GetSubStr turns one into a text).
#pragma once

#include <cstddef>
#include <cstdint>

// Command_Id values of the fourteen commands.
enum : uint32_t {
  CMPP_CONNECT = 0x00000001,
  CMPP_CONNECT_RESP = 0x80000001,
  CMPP_TERMINATE = 0x00000002,
  CMPP_TERMINATE_RESP = 0x80000002,
  CMPP_SUBMIT = 0x00000004,
  CMPP_SUBMIT_RESP = 0x80000004,
  CMPP_DELIVER = 0x00000005,
  CMPP_DELIVER_RESP = 0x80000005,
  CMPP_QUERY = 0x00000006,
  CMPP_QUERY_RESP = 0x80000006,
  CMPP_CANCEL = 0x00000007,
  CMPP_CANCEL_RESP = 0x80000007,
  CMPP_ACTIVE_TEST = 0x00000008,
  CMPP_ACTIVE_TEST_RESP = 0x80000008,
};

// Status values of a CMPP_CONNECT_RESP.
enum : uint32_t {
  CMPP_CONNECT_STATUS_OK = 0,
  CMPP_CONNECT_STATUS_BAD_STRUCTURE = 1,
  CMPP_CONNECT_STATUS_BAD_SOURCE = 2,  // Source_Addr unknown
  CMPP_CONNECT_STATUS_AUTHENTICATION = 3,
  CMPP_CONNECT_STATUS_BAD_VERSION = 4,  // Version not supported
  CMPP_CONNECT_STATUS_OTHER_ERROR = 5,
};

// Version bytes of the two wire layouts. 0x21 travels in 0x20's layout;
// every other Version byte in 0x30's.
enum : uint8_t {
  CMPP_VERSION_20 = 0x20,
  CMPP_VERSION_21 = 0x21,
  CMPP_VERSION_30 = 0x30,
};

// Whether a link of this Version byte speaks the CMPP 2.0 layout.
constexpr bool cmpp_layout_20(uint8_t version) {
  return version == CMPP_VERSION_20 || version == CMPP_VERSION_21;
}

#pragma pack(push, 1)

// LinkID: 4-character prefix, YYMMDDHHMMSS, sequence (host order here,
// network order on the wire). Neither text has a terminator.
struct cmpp_linkid {
  char prefix[4];
  char datetime[12];
  uint32_t seq;
};

// The body of a CMPP_CONNECT; also its decoded form. As composed by the
// writer, Timestamp is in network order; as decoded by a reader, in host order.
struct cmpp_connect {
  char Source_Addr[6];
  unsigned char AuthenticatorSource[16];
  uint8_t Version;
  uint32_t Timestamp;
};

struct cmpp_connect_resp {
  uint32_t Status;
  unsigned char AuthenticatorISMG[16];
  uint8_t Version;
};

// CMPP_SUBMIT_RESP and CMPP_DELIVER_RESP share this form.
struct cmpp_msg_resp {
  uint64_t Msg_Id;
  uint32_t Result;
};

struct cmpp_submit {
  uint64_t Msg_Id;
  uint8_t Pk_total;
  uint8_t Pk_number;
  uint8_t Registered_Delivery;
  uint8_t Msg_level;
  char Service_Id[10];
  uint8_t Fee_UserType;
  char Fee_terminal_Id[32];
  uint8_t Fee_terminal_type;
  uint8_t TP_pid;
  uint8_t TP_udhi;
  uint8_t Msg_Fmt;
  char Msg_Src[6];
  char FeeType[2];
  char FeeCode[6];
  char ValId_Time[17];
  char At_Time[17];
  char Src_Id[21];
  uint8_t DestUsr_tl;
  char Dest_terminal_Id[100][32];
  uint8_t Dest_terminal_type;
  uint8_t Msg_Length;
  unsigned char Msg_Content[160];
  cmpp_linkid LinkID;
};

// A status report, the content of a CMPP_DELIVER with Registered_Delivery 1.
struct cmpp_report {
  uint64_t Msg_Id;
  char Stat[7];
  char Submit_time[10];
  char Done_time[10];
  char Dest_terminal_Id[32];
  uint32_t SMSC_sequence;
};

struct cmpp_deliver {
  uint64_t Msg_Id;
  char Dest_Id[21];
  char Service_Id[10];
  uint8_t TP_pid;
  uint8_t TP_udhi;
  uint8_t Msg_Fmt;
  char Src_terminal_Id[32];
  uint8_t Src_terminal_type;
  uint8_t Registered_Delivery;
  uint8_t Msg_Length;
  union {
    unsigned char Msg_Content[256];
    cmpp_report Report;  // when Registered_Delivery is 1
  };
  cmpp_linkid LinkID;
};

struct cmpp_query {
  char Time[8];
  uint8_t Query_Type;
  char Query_Code[10];
  char Reserve[8];
};

struct cmpp_query_resp {
  char Time[8];
  uint8_t Query_Type;
  char Query_Code[10];
  uint32_t MT_TLMsg;
  uint32_t MT_Tlusr;
  uint32_t MT_Scs;
  uint32_t MT_WT;
  uint32_t MT_FL;
  uint32_t MO_Scs;
  uint32_t MO_WT;
  uint32_t MO_FL;
};

struct cmpp_cancel {
  uint64_t Msg_Id;
};

struct cmpp_cancel_resp {
  uint32_t Success_Id;
};

struct cmpp_active_test_resp {
  uint8_t Reserved;
};

// A packet from the gateway to the SP, decoded.
struct cmpp_smgtosp {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  union {
    cmpp_connect_resp connect_resp;
    cmpp_msg_resp submit_resp;
    cmpp_deliver deliver;
    cmpp_query_resp query_resp;
    cmpp_cancel_resp cancel_resp;
    cmpp_active_test_resp active_test_resp;
  } body;
};

// A packet from the SP to the gateway, decoded.
struct cmpp_sptosmg {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  union {
    cmpp_connect connect;
    cmpp_submit submit;
    cmpp_msg_resp deliver_resp;
    cmpp_query query;
    cmpp_cancel cancel;
    cmpp_active_test_resp active_test_resp;
  } body;
};

// Any packet, decoded for the trace.
struct cmpp_pkg {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  union {
    cmpp_connect connect;
    cmpp_connect_resp connect_resp;
    cmpp_submit submit;
    cmpp_msg_resp submit_resp;
    cmpp_deliver deliver;
    cmpp_msg_resp deliver_resp;
    cmpp_query query;
    cmpp_query_resp query_resp;
    cmpp_cancel cancel;
    cmpp_cancel_resp cancel_resp;
    cmpp_active_test_resp active_test_resp;
  } body;
};

#pragma pack(pop)

static_assert(sizeof(cmpp_linkid) == 20);
static_assert(sizeof(cmpp_connect) == 27);
static_assert(sizeof(cmpp_connect_resp) == 21);
static_assert(sizeof(cmpp_msg_resp) == 12);
static_assert(sizeof(cmpp_report) == 71);
static_assert(sizeof(cmpp_deliver) == 77 + 256 + 20);
static_assert(offsetof(cmpp_deliver, Msg_Content) == 77);
static_assert(sizeof(cmpp_query) == 27);
static_assert(sizeof(cmpp_query_resp) == 51);
static_assert(offsetof(cmpp_submit, DestUsr_tl) == 128);
static_assert(offsetof(cmpp_submit, Dest_terminal_Id) == 129);
static_assert(offsetof(cmpp_submit, Dest_terminal_type) == 129 + 3200);
static_assert(offsetof(cmpp_submit, Msg_Content) == 3331);
static_assert(sizeof(cmpp_submit) == 3331 + 160 + 20);
static_assert(offsetof(cmpp_smgtosp, body) == 12);
static_assert(sizeof(cmpp_smgtosp) == 12 + sizeof(cmpp_deliver));
static_assert(offsetof(cmpp_sptosmg, body) == 12);
static_assert(sizeof(cmpp_sptosmg) == 12 + sizeof(cmpp_submit));
static_assert(sizeof(cmpp_pkg) == 12 + sizeof(cmpp_submit));
