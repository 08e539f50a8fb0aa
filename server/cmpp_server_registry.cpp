// CCmppServer's registry of logged-in links and the delivery to them
// (see cmpp_server.h).
#include "server/cmpp_server.h"

#include <algorithm>
#include <string>

#include "server/internal/server_link.h"

using kestrix::detail::LinkScope;
using kestrix::detail::ServerLink;

namespace {

constexpr const char* kRegistryFull =
    "客户端%d登录被拒绝,已登录的连接已达上限%d个(max_links),企业代码:%s.\n\n";
constexpr const char* kSpLinksFull = "客户端%d登录被拒绝,该企业的连接已达上限%d个,企业代码:%s.\n\n";

}  // namespace

// ----------------------------------------------------------------- delivery

int CCmppServer::Deliver(uint64_t msg_id, const char* dest_id, const char* service_id,
                         unsigned char tp_pid, unsigned char tp_udhi, unsigned char msg_fmt,
                         const char* src_terminal_id, unsigned char src_terminal_type,
                         unsigned char registered_delivery, unsigned char msg_length,
                         const char* msg_content, const cmpp_linkid* linkid) {
  cmpp_spentry entry;
  if (!find_receiver(dest_id ? dest_id : "", entry)) return 1;
  TCPSocket bare(entry.sock);  // an entry without a connection object: its handle as it stands
  TCPSocket* socket = entry.link ? &entry.link->socket : &bare;
  LinkScope scope(entry.link.get());
  return SendDeliver(socket, IncreaseSeqId(), msg_id, dest_id, service_id, tp_pid, tp_udhi, msg_fmt,
                     src_terminal_id, src_terminal_type, registered_delivery, msg_length,
                     msg_content, linkid);
}

int CCmppServer::DeliverOn(const cmpp_spentry& to, uint64_t msg_id, const char* dest_id,
                           const char* service_id, unsigned char tp_pid, unsigned char tp_udhi,
                           unsigned char msg_fmt, const char* src_terminal_id,
                           unsigned char src_terminal_type, unsigned char registered_delivery,
                           unsigned char msg_length, const char* msg_content,
                           const cmpp_linkid* linkid) {
  if (!to.link || !IsOpen(to)) return 1;
  LinkScope scope(to.link.get());
  return SendDeliver(&to.link->socket, IncreaseSeqId(), msg_id, dest_id, service_id, tp_pid,
                     tp_udhi, msg_fmt, src_terminal_id, src_terminal_type, registered_delivery,
                     msg_length, msg_content, linkid);
}

bool CCmppServer::IsOpen(const cmpp_spentry& entry) {
  if (!entry.link) return false;
  {
    // The inner block releases the link's lock before registry_lock is taken. RemoveFromList nests
    // them the other way round (abort under registry_lock), so holding both here could deadlock.
    std::lock_guard<std::mutex> guard(entry.link->lock);
    if (entry.link->closed) return false;
  }
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i)
    if (entries[i].link == entry.link) return true;
  return false;
}

bool CCmppServer::FindSpReceiver(const std::string& sp_id, const cmpp_spentry* except,
                                 cmpp_spentry& found) {
  std::lock_guard<std::mutex> guard(registry_lock);
  if (except && except->link) {
    if (std::shared_ptr<ServerLink> paired = except->link->receiver.lock()) {
      for (int i = 0; i < entry_count; ++i) {
        if (entries[i].link == paired) {
          found = entries[i];
          return true;
        }
      }
    }
  }
  for (int i = entry_count - 1; i >= 0; --i) {
    const cmpp_spentry& e = entries[i];
    if (e.sp_id != sp_id || e.version == 0 || !e.link) continue;
    if (except && except->link == e.link) continue;
    found = e;
    return true;
  }
  return false;
}

// ----------------------------------------------------------------- registry

// 0 when the SP may hold one more connection, else the Status of refusal.
uint32_t CCmppServer::admission_status(const std::string& sp_id) const {
  if (entry_count >= std::max(1, max_links)) return CMPP_CONNECT_STATUS_OTHER_ERROR;
  int links = 0;
  for (int i = 0; i < entry_count; ++i)
    if (entries[i].sp_id == sp_id) ++links;
  return links >= max_links_per_sp ? CMPP_CONNECT_STATUS_OTHER_ERROR : CMPP_CONNECT_STATUS_OK;
}

uint32_t CCmppServer::check_admission(const std::string& sp_id, int handle) {
  std::lock_guard<std::mutex> guard(registry_lock);
  uint32_t status = admission_status(sp_id);
  if (status == 0) return 0;
  if (entry_count >= std::max(1, max_links))
    log(kRegistryFull, handle, std::max(1, max_links), sp_id.c_str());
  else
    log(kSpLinksFull, handle, max_links_per_sp, sp_id.c_str());
  return status;
}

uint32_t CCmppServer::add_entry(const cmpp_spentry& entry) {
  std::lock_guard<std::mutex> guard(registry_lock);
  if (uint32_t status = admission_status(entry.sp_id)) return status;
  if (entry.version == 0 && entry.link) {
    // A double-connection SP logs its receiving link in just before the one
    // that submits: pair it with the newest receiving link not yet paired.
    for (int i = entry_count - 1; i >= 0; --i) {
      cmpp_spentry& e = entries[i];
      if (e.sp_id == entry.sp_id && e.version != 0 && e.link && !e.link->claimed) {
        e.link->claimed = true;
        entry.link->receiver = e.link;
        break;
      }
    }
  }
  entries.push_back(entry);
  ++entry_count;
  return 0;
}

void CCmppServer::AddToList(unsigned int sock, std::string sp_id, std::string service_code,
                            int version) {
  cmpp_spentry entry;
  entry.sock = sock;
  entry.sp_id = std::move(sp_id);
  entry.service_code = std::move(service_code);
  entry.version = version;
  std::lock_guard<std::mutex> guard(registry_lock);
  if (entry_count < std::max(1, max_links)) {
    entries.push_back(std::move(entry));
    ++entry_count;
  }
}

// Under registry_lock. The vector gives back its room once mostly empty.
void CCmppServer::erase_entry(int i) {
  entries.erase(entries.begin() + i);
  entry_count = static_cast<int>(entries.size());
  if (entries.capacity() > 64 && entries.size() < entries.capacity() / 4) entries.shrink_to_fit();
}

void CCmppServer::RemoveFromList(unsigned int sock) {
  std::lock_guard<std::mutex> guard(registry_lock);
  int i = 0;
  while (i < entry_count && entries[i].sock != sock) ++i;
  if (i < entry_count && entries[i].link) {
    entries[i].link->abort();  // its connection thread closes it
  } else {
    TCPSocket(sock).Close();
  }
  if (i == entry_count) return;
  erase_entry(i);
}

void CCmppServer::remove_link(const std::shared_ptr<ServerLink>& link) {
  std::lock_guard<std::mutex> guard(registry_lock);
  int i = 0;
  while (i < entry_count && entries[i].link != link) ++i;
  if (i == entry_count) return;
  erase_entry(i);
}

std::vector<CCmppServer::LinkView> CCmppServer::links() const {
  std::vector<LinkView> out;
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i) {
    const cmpp_spentry& e = entries[i];
    if (!e.link) continue;
    out.push_back({e.sp_id, e.service_code, e.link->peer, e.version, e.link->since,
                   e.link->packets_in.load(), e.link->packets_out.load()});
  }
  return out;
}

// Returns the handle of the SP's oldest entry, whether it receives or only submits, or 0 if there
// is none.
unsigned int CCmppServer::GetFromList(std::string sp_id) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i)
    if (entries[i].sp_id == sp_id) return entries[i].sock;
  return 0;
}

bool CCmppServer::find_receiver(const std::string& service_code, cmpp_spentry& found) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i) {
    // Unlike FindSpReceiver, this also accepts entries without a ServerLink, which is why Deliver
    // can fall back to the bare handle.
    if (entries[i].service_code == service_code && entries[i].version != 0) {
      found = entries[i];
      return true;
    }
  }
  return false;
}

// A link that only submits does not count as logged in here; `sock` is left untouched on false.
bool CCmppServer::IsLogined(std::string service_code, unsigned int& sock) {
  cmpp_spentry found;
  if (!find_receiver(service_code, found)) return false;
  sock = found.sock;
  return true;
}
