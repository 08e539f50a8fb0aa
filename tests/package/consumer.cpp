// A program outside the tree that uses the installed library.
#include <cstdio>

#include <kestrix/protocol/cmpp.h>
// Every installed header, the moved ones also by their old paths.
#include <kestrix/base/export.h>
#include <kestrix/base/result_codes.h>
#include <kestrix/client/cmpp_client.h>
#include <kestrix/client/cmpp_sender.h>
#include <kestrix/client/long_message.h>
#include <kestrix/dispatch/worker_pool.h>
#include <kestrix/protocol/msg_id.h>
#include <kestrix/server/cmpp_server.h>

int main() {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.finalize();
  unsigned char digest[16];
  md5.raw_digest(digest);
  for (unsigned char b : digest) std::printf("%02x", b);
  std::printf("\n%s\n", GetSubStr("SP\0", 3).c_str());
  CWorkerPool pool;
  if (pool.worker_count() != 0 || cmpp_result_text(CMPP_RESULT_TIMED_OUT).empty()) return 1;
  if (MsgId::from_value(0xc5345240000c0001).text() != "c5345240000c0001") return 1;
  return 0;
}
