/*
 * Turns a file's path and layer description into the payload of a create request and back, and
 * moves requests over the stream socket shared with a writing process. Encoder writes each number
 * as an eight-byte int64 in host order, and each text as its length followed by its bytes; Decoder
 * reads them back in the same order and fails rather than read past the end. encode_netcdf_file
 * and decode_netcdf_file must list the fields in the same order, so a field added to one needs the
 * same place in the other. send_netcdf_request sends a descriptor with the request's first bytes
 * and then writes the rest whole; receive_netcdf_request takes the descriptor and reads whatever
 * is left.
 */
#include "netcdf/netcdf_wire.h"

#include <sys/socket.h>
#include <cstring>

namespace plysect {

namespace {

class Encoder {
 public:
  void number(std::int64_t value) { append(&value, sizeof value); }
  void text(std::string_view value) {
    number(static_cast<std::int64_t>(value.size()));
    append(value.data(), value.size());
  }
  const std::string& bytes() const { return m_bytes; }

 private:
  void append(const void* data, std::size_t size) {
    m_bytes.append(static_cast<const char*>(data), size);
  }
  std::string m_bytes;
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : m_bytes(bytes) {}
  bool number(std::int64_t& value) { return take(&value, sizeof value); }
  bool text(std::string& value) {
    std::int64_t size = 0;
    // A negative length, or one longer than the bytes left, fails; m_at never passes
    // m_bytes.size(), so the subtraction cannot wrap.
    if (!number(size) || size < 0 || static_cast<std::uint64_t>(size) > m_bytes.size() - m_at) {
      return false;
    }
    value.assign(m_bytes.substr(m_at, static_cast<std::size_t>(size)));
    m_at += static_cast<std::size_t>(size);
    return true;
  }
  bool at_end() const { return m_at == m_bytes.size(); }

 private:
  bool take(void* into, std::size_t size) {
    // Comparing against the bytes left, instead of adding size to m_at, keeps a huge size from
    // overflowing.
    if (m_bytes.size() - m_at < size) return false;
    std::memcpy(into, m_bytes.data() + m_at, size);
    m_at += size;
    return true;
  }
  std::string_view m_bytes;
  std::size_t m_at = 0;
};

// A float's bits, as the wire carries it, and back.
std::int64_t float_bits(float value) {
  // Only the float's 4 bytes are copied; they travel zero-extended in an int64.
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

float float_of_bits(std::int64_t bits) {
  // Only the low 32 bits are kept, which undoes float_bits exactly.
  const auto word = static_cast<std::uint32_t>(bits);
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

}  // namespace

std::string encode_netcdf_file(const std::string& path, const NetcdfLayerDescription& description) {
  Encoder out;
  out.text(path);
  out.number(description.layer);
  out.number(description.nsegl);
  out.number(description.first_segment);
  // The number of titles comes from the description's type, so no count is sent for them, unlike
  // the substance names that follow.
  for (const std::string& title : description.titles) out.text(title);
  out.number(static_cast<std::int64_t>(description.substance_names.size()));
  for (const std::string& name : description.substance_names) out.text(name);
  out.text(description.input_file);
  out.text(description.history);
  // The flag and the text are both always written, with an empty text when there is no origin, so
  // the layout never depends on the value.
  out.number(description.time_origin ? 1 : 0);
  out.text(description.time_origin.value_or(""));
  out.number(description.deflate_level);
  std::uint32_t missing_bits = 0;
  // When there is no missing value the bits stay 0; the flag after them tells the decoder to
  // ignore them.
  if (description.missing_value) std::memcpy(&missing_bits, &*description.missing_value, 4);
  out.number(description.missing_value ? 1 : 0);
  out.number(missing_bits);
  out.text(description.place_at);
  out.number(static_cast<std::int64_t>(description.rule));
  out.number(description.statistic ? 1 : 0);
  // The statistic's fields follow only when its flag is 1, and decode reads them only then.
  if (const auto& statistic = description.statistic) {
    out.text(statistic->method);
    out.number(float_bits(statistic->layer));
    out.number(float_bits(statistic->bounds[0]));
    out.number(float_bits(statistic->bounds[1]));
    out.text(statistic->title);
  }
  return out.bytes();
}

bool decode_netcdf_file(std::string_view bytes, std::string& path,
                        NetcdfLayerDescription& description) {
  Decoder in(bytes);
  std::int64_t layer, nsegl, first, names, has_origin, deflate, has_missing, missing_bits, rule,
      has_statistic;
  std::string origin;
  if (!in.text(path) || !in.number(layer) || !in.number(nsegl) || !in.number(first)) return false;
  for (std::string& title : description.titles) {
    if (!in.text(title)) return false;
  }
  if (!in.number(names) || names < 0) return false;
  description.substance_names.clear();
  // Each name takes at least the 8 bytes of its length, so a large count fails once the bytes run
  // out; for example, 16 bytes left allow at most 2 names.
  for (std::int64_t i = 0; i < names; ++i) {
    if (!in.text(description.substance_names.emplace_back())) return false;
  }
  if (!in.text(description.input_file) || !in.text(description.history) || !in.number(has_origin) ||
      !in.text(origin) || !in.number(deflate) || !in.number(has_missing) ||
      !in.number(missing_bits) || !in.text(description.place_at) || !in.number(rule) ||
      !in.number(has_statistic)) {
    return false;
  }
  // Reset first, so that a statistic from an earlier decode does not survive a payload that has
  // none.
  description.statistic.reset();
  if (has_statistic != 0) {
    NetcdfLayerStatistic& statistic = description.statistic.emplace();
    std::int64_t layer_bits, low_bits, high_bits;
    if (!in.text(statistic.method) || !in.number(layer_bits) || !in.number(low_bits) ||
        !in.number(high_bits) || !in.text(statistic.title)) {
      return false;
    }
    statistic.layer = float_of_bits(layer_bits);
    statistic.bounds = {float_of_bits(low_bits), float_of_bits(high_bits)};
  }
  // Bytes left over mean the payload was not made by encode_netcdf_file, so it is refused.
  if (!in.at_end()) return false;
  // The numbers are stored only after the whole payload has been read, but the texts above are
  // already written, so a false result can leave the description partly changed.
  description.rule = static_cast<OpenRule>(rule);
  description.layer = static_cast<std::int32_t>(layer);
  description.nsegl = static_cast<std::int32_t>(nsegl);
  description.first_segment = static_cast<std::int32_t>(first);
  if (has_origin != 0) description.time_origin = origin;
  description.deflate_level = static_cast<int>(deflate);
  if (has_missing != 0) {
    const auto bits = static_cast<std::uint32_t>(missing_bits);
    float value;
    std::memcpy(&value, &bits, 4);
    description.missing_value = value;
  }
  return true;
}

bool write_whole(int fd, const void* from, std::size_t size) {
  const auto* bytes = static_cast<const char*>(from);
  while (size > 0) {
    // With MSG_NOSIGNAL, a closed peer gives an error here instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 also counts as a lost connection, so the loop cannot spin forever.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_netcdf_request(int connection, const NetcdfRequest& request,
                         std::span<const char> payload, int descriptor) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<NetcdfRequest*>(&request), sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Control data is attached only when there is a descriptor; otherwise msg_control stays null.
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  ssize_t sent;
  do {
    // The descriptor travels only with this first send; if the send is short, write_whole sends
    // the rest of the request without it.
    sent = ::sendmsg(connection, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent > 0 &&
         write_whole(connection, reinterpret_cast<const char*>(&request) + sent,
                     sizeof request - static_cast<std::size_t>(sent)) &&
         write_whole(connection, payload.data(), payload.size());
}

bool receive_netcdf_request(int connection, NetcdfRequest& request, int& descriptor) {
  descriptor = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&request, sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec.
    got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    // If more than one descriptor arrives, the last one read is kept.
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    }
  }
  const auto rest = static_cast<std::size_t>(got);
  // The rest of a short read is read whole; the empty callback means interruptions are simply
  // resumed.
  return rest == sizeof request || read_whole(connection, reinterpret_cast<char*>(&request) + rest,
                                              sizeof request - rest, [] {});
}

}  // namespace plysect
