// Kestrix: CMPP 3.0 and 2.0 for service providers and gateway simulators.
// This is the chief header: it declares the protocol object CCmpp, the
// records (records.h), TCPSocket, MD5 and the identifier helpers.
//
// CCmpp composes, sends, reads, numbers and traces CMPP packets; it is the
// base of CCmppClient and CCmppServer.
//
// Threads: writers and readers keep their buffers to themselves and take no
// lock; any thread may run them on different sockets. Callers serialise the
// writers of one socket (SendPacket is the one place where a packet goes on
// the wire, so a derived class can hold its per-link write lock there) and
// read each socket from one thread. The four counters change only by atomic
// increments. on_log and log_sink are called from every thread that sends or
// reads.
//
// Ownership: strings passed in stay the caller's. Writers and readers neither
// open nor close the sockets they are given.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/export.h"
#include "base/log.h"
#include "protocol/clock.h"
#include "protocol/md5.h"
#include "protocol/records.h"
#include "transport/tcp_socket.h"

// The owner's printf-style log callback. Composed texts always arrive as the
// argument of "%s", never as the format.
typedef void (*CmppLogFunc)(const char* format, ...);

class KESTRIX_API CCmpp {
 public:
  CCmpp();
  CCmpp(const CCmpp& other);
  CCmpp& operator=(const CCmpp& other);
  virtual ~CCmpp();

  // Where this object's diagnostic lines go (see base/log.h); empty, the
  // process-wide sink. Set it before the derived class starts its threads.
  LogSink log_sink;

  // The Sequence_Id that the next request will carry.
  uint32_t GetSeqId() const;
  uint16_t IncreaseMsgIdSeq();
  uint32_t IncreaseSmscSeqId();

  // Msg_Id from local time, gateway_code and msgid_seq. Never repeats an
  // identifier, and never stamps one with a second that has not begun: a
  // second has 65 536 sequences, and once they are spent the identifiers
  // wait for the next second. (Stamping the next second instead would
  // run ahead of the clock, and a process restarted meanwhile, its
  // sequence back at 0, would hand the same identifiers out again.) A
  // local time that goes back keeps stamping the latest second it reached,
  // within that second's room. The sequence starts at 0 with the object: a
  // process started again within the second its predecessor ended in
  // should draw none before the next second (kestrix gateway waits for it
  // before it listens). Any thread may call it.
  uint64_t GetMsgid();
  // GetMsgid in the form that goes on the wire and into records (whose
  // Msg_Ids hold the 8 bytes as they travel): the value's bytes in host
  // order, or most significant first while msgid_network_order is set.
  uint64_t GetWireMsgid();
  // The first of `count` identifiers drawn at once (1 to 65535), for a
  // submit to `count` numbers: their sequences follow one another (65535
  // goes on with 0) under the same time and gateway fields, and no later
  // call gives one of them. Waits for the next second when this one has
  // not room for `count`.
  uint64_t GetMsgidRange(uint32_t count);
  uint64_t GetWireMsgidRange(uint32_t count);
  // GetMsgidRange without waiting: false (and `id` untouched) when the
  // current second has not room for `count` more identifiers.
  bool TryMsgidRange(uint32_t count, uint64_t& id);
  bool TryWireMsgidRange(uint32_t count, uint64_t& id);
  // Whether generated Msg_Ids travel in network byte order, as CMPP peers
  // commonly read them, instead of the library's default host order. Set
  // it before the object starts its threads.
  bool msgid_network_order = false;
  // Local time as MMDDHHMMSS.
  std::string GetDoneTime();
  // Fills `record` from linkid_prefix, local time and link_seq.
  void GetLinkId(cmpp_linkid* record);

  // The prefix followed by the data as "%02x " groups, 16 to a line
  // (lines joined by "\r\n\t"), at most 1000 bytes.
  std::string ConvertToHex(std::string prefix, const void* data, int count);

 protected:
  uint32_t IncreaseSeqId();
  uint32_t IncreaseLinkSeqId();

  // The one place where a composed packet goes on the wire. The default
  // sends it with socket->Send under `timeout`; a derived class that writes
  // one link from several threads overrides it to hold its write lock.
  virtual int SendPacket(TCPSocket* socket, const void* data, int length);

  // The Version byte whose layout the packets on `socket` take (the
  // version the link logged in with): CMPP 2.0's for 0x20 and 0x21, 3.0's
  // for any other. The default is `wire_version` for every socket; a
  // derived class with links of either version names each link's. Called
  // by every writer and reader, from the threads that run them.
  virtual uint8_t link_version(const TCPSocket* socket);
  uint8_t wire_version = CMPP_VERSION_30;

  void m_SetConnPkg(cmpp_connect* record, const char* source, const char* secret, uint8_t version);

  // Writers: each composes one packet, sends it and traces it; the result
  // is that of TCPSocket::Send.
  int SendConnect(TCPSocket* socket, uint32_t sequence, const char* source, const char* secret,
                  uint8_t version);
  // In the layout of `version`: Status in one byte for 0x20 and 0x21.
  int SendConnectResp(TCPSocket* socket, uint32_t sequence, uint32_t status,
                      const unsigned char* authenticator, uint8_t version);
  int SendTerminate(TCPSocket* socket, uint32_t sequence);
  int SendTerminateResp(TCPSocket* socket, uint32_t sequence);
  int SendSubmit(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint8_t pk_total,
                 uint8_t pk_number, uint8_t registered_delivery, uint8_t msg_level,
                 const char* service_id, uint8_t fee_usertype, const char* fee_terminal_id,
                 uint8_t fee_terminal_type, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                 const char* msg_src, const char* fee_type, const char* fee_code,
                 const char* valid_time, const char* at_time, const char* src_id,
                 uint8_t dest_usr_tl, const char* dest_terminal_id, uint8_t dest_terminal_type,
                 uint8_t msg_length, const void* msg_content, const cmpp_linkid* linkid);
  int SendSubmitResp(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint32_t result);
  // -1 without sending when msg_length is above 160.
  int SendDeliver(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, const char* dest_id,
                  const char* service_id, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                  const char* src_terminal_id, uint8_t src_terminal_type,
                  uint8_t registered_delivery, uint8_t msg_length, const void* msg_content,
                  const cmpp_linkid* linkid);
  int SendDeliverResp(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint32_t result);
  int SendQuery(TCPSocket* socket, uint32_t sequence, const char* time, uint8_t query_type,
                const char* query_code);
  int SendQueryResp(TCPSocket* socket, uint32_t sequence, const char* time, uint8_t query_type,
                    const char* query_code, uint32_t mt_tlmsg, uint32_t mt_tlusr, uint32_t mt_scs,
                    uint32_t mt_wt, uint32_t mt_fl, uint32_t mo_scs, uint32_t mo_wt,
                    uint32_t mo_fl);
  int SendCancel(TCPSocket* socket, uint32_t sequence, uint64_t msg_id);
  int SendCancelResp(TCPSocket* socket, uint32_t sequence, uint32_t success_id);
  int SendActiveTest(TCPSocket* socket, uint32_t sequence);
  int SendActiveTestResp(TCPSocket* socket, uint32_t sequence);

  // The writers of SUBMIT, DELIVER and the answers of SUBMIT, DELIVER and
  // CANCEL compose the layout of link_version(socket). On a 2.0 link the
  // fields 2.0 lacks are left out, the terminal numbers go in 21 bytes, and
  // a status report given in its 71 bytes goes out in 2.0's 60.
  //
  // Readers: each reads one whole packet into `record`, traces it, checks
  // and decodes it and answers what needs no decision of the owner.
  // Result: 0 (then `check` is 0, 1, 2, 4 or 7), 5 nothing arrived in time,
  // -1 the peer closed, 10040 a Total_Length outside 12..4096, 10060 a body
  // that stopped arriving, or a socket error code; for a request answered
  // here, the result of that answer's send.
  //
  // A failed body read is never 5. Every loop reads 5 as silence: it tests
  // the link and reads on, and it would then take the rest of the torn
  // body for the next header, so a peer's half-sent packet would turn into
  // garbage packets on a link that looks healthy. -1 (closed mid-body),
  // 10060 (the body stopped arriving) or the socket's error instead make
  // every caller give the link up, and a new login starts on a clean stream.
  int RecvSmgMsg(TCPSocket* socket, cmpp_smgtosp* record, uint32_t& check);
  int RecvSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t& check);
  // RecvSpMsg in its two steps: the packet read, traced, checked and
  // decoded, with nothing answered (a SUBMIT's Msg_Id not yet given); then
  // the answer RecvSpMsg sends for it (none for a packet that needs none),
  // a SUBMIT's Msg_Id given in `record`.
  int ReadSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t& check);
  int AnswerSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t check);
  // RecvSmgMsg in the same two steps: a DELIVER, TERMINATE or ACTIVE_TEST
  // read is in `record` whatever becomes of its answer, so a reader can
  // hand it on even when the answer's write fails. `answer_id` carries a
  // DELIVER's Msg_Id bytes as they came (also for a refused one) to its
  // answer.
  int ReadSmgMsg(TCPSocket* socket, cmpp_smgtosp* record, uint32_t& check, uint64_t& answer_id);
  int AnswerSmgMsg(TCPSocket* socket, const cmpp_smgtosp* record, uint32_t check,
                   uint64_t answer_id);

  // Packet trace. ComposeCmppPkg decodes `length` bytes into a cleared
  // record (0, or 1, 2, 4, 5, 7 for what it could not decode); TracePkg
  // emits the labelled record (0, or 2 for an unknown Command_Id); LogHex
  // emits a title and the bytes on one line. `version` is the link's, whose
  // layout the bytes are in (a 2.0 record's trace says so).
  int ComposeCmppPkg(cmpp_pkg* record, const void* bytes, int length,
                     uint8_t version = CMPP_VERSION_30);
  int TracePkg(const cmpp_pkg* record, uint8_t version = CMPP_VERSION_30);
  void LogHex(std::string title, const void* data, int count);

  int32_t timeout;
  CmppLogFunc on_log;
  // With a log callback set, whether packets are traced to it (set before
  // the derived class starts). An owner that needs on_log for its messages
  // alone turns this off; nothing is then rendered.
  bool trace_packets = true;
  std::atomic<uint32_t> seq_id;
  char gateway_code[7];
  char linkid_prefix[5];
  std::atomic<uint16_t> msgid_seq;
  std::atomic<uint32_t> link_seq;
  std::atomic<uint32_t> smsc_seq;

 private:
  // Sends a composed packet with SendPacket, then traces it whatever the
  // send's result.
  int send_traced(TCPSocket* socket, const unsigned char* packet, int length, const char* prefix,
                  uint8_t version);
  // Sends a packet that is a header only (TERMINATE, its answer, ACTIVE_TEST).
  int send_header_only(TCPSocket* socket, uint32_t command, uint32_t sequence);
  // Sends a CMPP_SUBMIT_RESP or CMPP_DELIVER_RESP (the same body).
  int send_msg_resp(TCPSocket* socket, uint32_t command, uint32_t sequence, uint64_t msg_id,
                    uint32_t result, const char* prefix);
  // Hands one packet to the trace: hex dump with `prefix`, then the record.
  void trace_packet(const char* prefix, const void* packet, int length, uint8_t version);
  // Emits `text` through on_log as the argument of "%s".
  void emit_text(const std::string& text);
  // The reader steps shared by both sides up to the header fields.
  int read_packet(TCPSocket* socket, void* record, unsigned char* body, bool gateway_side);

  void copy_msgid_clock(const CCmpp& other);
  // A generated identifier in the form of GetWireMsgid.
  uint64_t to_wire(uint64_t id) const;

  // GetMsgid's clock: the second (counted as by timegm of the local time
  // fields) that the current identifiers carry, and where msgid_seq stood
  // when that second began. Under msgid_lock.
  mutable std::mutex msgid_lock;
  int64_t msgid_second = 0;
  uint16_t msgid_window_start = 0;
  uint16_t msgid_window_used = 0;  // offset of the last drawn sequence in the window
  bool msgid_window_open = false;
};

// Fixed-width text to a terminated string: the bytes up to the first zero,
// at most `width`.
KESTRIX_API std::string GetSubStr(const void* bytes, int width);
// The fields of a Msg_Id: time as MMDDHHMMSS, gateway code widened with zeros
// to six digits, sequence.
KESTRIX_API void ParseMsgid(uint64_t msg_id, std::string& time, std::string& code, int& sequence);
// Local time as YYMMDDHHMMSS.
KESTRIX_API std::string GetDateTime();
// The value with its eight bytes in reverse order.
KESTRIX_API uint64_t hton64(uint64_t value);
