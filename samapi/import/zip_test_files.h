// Test helper: zip archives written with libzip, including members whose declared
// unpacked size is not what they hold (as a damaged or hostile archive has them).
#ifndef CALLDESK_SAMAPI_IMPORT_ZIP_TEST_FILES_H_
#define CALLDESK_SAMAPI_IMPORT_ZIP_TEST_FILES_H_

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace samapi::import::testing {

// A negative `declared` leaves compression and sizes to libzip; zero or more makes WriteZip
// deflate the content first and state that number, so 0 is a stated size too.
struct ZipMember {
  std::string name;
  std::string content;
  int64_t declared = -1;  ///< unpacked size the archive states; -1: the true one
};

namespace zip_detail {

// A member already deflated, handed to libzip with the sizes and CRC to state.
struct RawMember {
  // Only the compressed bytes are held; `size` is what the archive will claim and need not match
  // what they unpack to.
  std::string deflated;
  zip_uint64_t size = 0;
  zip_uint32_t crc = 0;
  size_t pos = 0;
};

// Serves a RawMember to libzip as a source. The stat reply says that the data is deflated already,
// so libzip stores the bytes as they are and takes the unpacked size and CRC from the reply.
inline zip_int64_t RawCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* m = static_cast<RawMember*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      m->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Once everything has been handed out n is 0, which libzip takes as the end of the data.
      size_t n = std::min<size_t>(static_cast<size_t>(len), m->deflated.size() - m->pos);
      std::memcpy(data, m->deflated.data() + m->pos, n);
      m->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    // Nothing is released here: the RawMember belongs to the vector in WriteZip.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Marks which fields libzip may rely on; a field without its bit would be ignored.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      st->size = m->size;
      st->comp_size = m->deflated.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = m->crc;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      return -1;
  }
}

// Deflates `content` with libzip (through a scratch archive at `scratch`).
inline bool Deflate(const std::string& content, const std::string& scratch, RawMember* out) {
  // The content goes through a whole archive: zip_close does the compressing, then the file is
  // reopened to take out the packed bytes.
  int code = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) return false;
  zip_int64_t i =
      zip_file_add(z, "m", zip_source_buffer(z, content.data(), content.size(), 0), 0);
  if (i < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_close(z) != 0) {
    return false;
  }
  z = zip_open(scratch.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) return false;
  zip_stat_t st;
  // RawCallback states deflate for the member, so bytes packed by another method are refused.
  bool ok = zip_stat_index(z, 0, 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE;
  // ZIP_FL_COMPRESSED yields the stored bytes without unpacking them.
  zip_file_t* f = ok ? zip_fopen_index(z, 0, ZIP_FL_COMPRESSED) : nullptr;
  if (f != nullptr) {
    out->deflated.resize(st.comp_size);
    ok = zip_fread(f, out->deflated.data(), st.comp_size) == static_cast<zip_int64_t>(st.comp_size);
    // The CRC is that of the true content, so only the size can disagree with the data.
    out->crc = st.crc;
    zip_fclose(f);
  } else {
    ok = false;
  }
  zip_discard(z);
  ::unlink(scratch.c_str());
  return ok;
}

}  // namespace zip_detail

/// Writes the zip archive `path` holding `members`. False when libzip fails.
inline bool WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  // Sized once and never grown, because libzip keeps pointers to these elements until zip_close.
  std::vector<zip_detail::RawMember> raw(members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    if (members[k].declared < 0) continue;
    if (!zip_detail::Deflate(members[k].content, path + ".scratch", &raw[k])) return false;
    // The only place where the statement departs from the data: 1000 bytes of content with
    // `declared` 10 are listed as 10.
    raw[k].size = static_cast<zip_uint64_t>(members[k].declared);
  }
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) return false;
  for (size_t k = 0; k < members.size(); ++k) {
    const ZipMember& m = members[k];
    zip_source_t* s = m.declared < 0
                          ? zip_source_buffer(z, m.content.data(), m.content.size(), 0)
                          : zip_source_function(z, zip_detail::RawCallback, &raw[k]);
    // With ZIP_FL_OVERWRITE a repeated name replaces the earlier member instead of failing.
    if (s == nullptr || zip_file_add(z, m.name.c_str(), s, ZIP_FL_OVERWRITE) < 0) {
      zip_discard(z);
      return false;
    }
  }
  // libzip reads the sources only now, so `members` and `raw` must still be alive and unchanged.
  return zip_close(z) == 0;
}

}  // namespace samapi::import::testing

#endif  // CALLDESK_SAMAPI_IMPORT_ZIP_TEST_FILES_H_
