// Writing the trailer's records (times as differences, names sharing their start with the one
// before) and finding and checking a trailer from the end of the archive.
#include "library/trailer.h"

#include <cstring>
#include <utility>

#include "common/content_hash.h"
#include "common/stream_format.h"
#include "library/records.h"

namespace korvex {

namespace {

const char magic[] = "KVXT";
const int magicLength = 4;
const int version = 1;
// The type byte of each record; a trailer of a later version may hold
// others, which are skipped.
enum class RecordType {
  End = 0,
  Count = 1,
  ListHash = 2,
  EntryHash = 3,
  Attributes = 4,
  Directory = 5,
  Link = 6,
};
const int recordHeader = 5;
const int endPayload = 12;
// Magic, version and the end record.
const long smallestTrailer = magicLength + 1 + recordHeader + endPayload;

uint64_t get(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// Numbers in the metadata records are LEB128: 7 bits a byte, low first,
// the high bit set on every byte but the last. Times are kept as the
// difference from the time before them in the same record (zigzag: 0, -1,
// 1, -2 ... as 0, 1, 2, 3 ...), and names as the length they share with the
// name before them and the rest: files of one tree mostly share times,
// modes and the start of their names, and the trailer is not compressed.

// Reads metadata records of one payload; every read fails past its end.
struct Reader {
  const unsigned char* at;
  const unsigned char* end;

  bool number(uint64_t& value) { return readNumber(at, end, value); }
  // Text that is not empty and holds no NUL.
  bool text(uint64_t length, std::string& out) {
    if (length == 0 || length > static_cast<uint64_t>(end - at)) return false;
    out.append(reinterpret_cast<const char*>(at), static_cast<size_t>(length));
    at += length;
    return out.find('\0') == std::string::npos;
  }
};

// What each item of a metadata record starts with; previous carries the
// time and the name of the item before.
struct Previous {
  int64_t seconds = 0;
  std::string name;
};

void putAttributes(std::string& out, const Attributes& a, Previous& previous) {
  putNumber(out, a.mode);
  const uint64_t delta = static_cast<uint64_t>(a.seconds) - static_cast<uint64_t>(previous.seconds);
  putNumber(out, (delta << 1) ^ (0 - (delta >> 63)));
  putNumber(out, a.nanoseconds);
  previous.seconds = a.seconds;
}

bool getAttributes(Reader& in, Attributes& a, Previous& previous) {
  uint64_t mode, zigzag, nanoseconds;
  if (!in.number(mode) || !in.number(zigzag) || !in.number(nanoseconds)) return false;
  if (mode > 07777 || nanoseconds >= 1000000000u) return false;
  const uint64_t delta = (zigzag >> 1) ^ (0 - (zigzag & 1));
  a.mode = static_cast<uint32_t>(mode);
  a.seconds = static_cast<int64_t>(static_cast<uint64_t>(previous.seconds) + delta);
  a.nanoseconds = static_cast<uint32_t>(nanoseconds);
  previous.seconds = a.seconds;
  return true;
}

void putName(std::string& out, const std::string& name, Previous& previous) {
  size_t shared = 0;
  while (shared < name.size() && shared < previous.name.size() && name[shared] == previous.name[shared]) ++shared;
  putNumber(out, shared);
  putNumber(out, name.size() - shared);
  out.append(name, shared, std::string::npos);
  previous.name = name;
}

// A rest of length 0 is a name that is the one before it or a start of it:
// writers have stored a directory twice that way, and those archives hold
// the user's data. Only an empty name is wrong.
bool getName(Reader& in, std::string& name, Previous& previous) {
  uint64_t shared, rest;
  if (!in.number(shared) || !in.number(rest) || shared > previous.name.size() || shared + rest == 0) return false;
  name.assign(previous.name, 0, static_cast<size_t>(shared));
  if (rest > 0 && !in.text(rest, name)) return false;
  previous.name = name;
  return true;
}

}  // namespace

uint64_t fileListHash(int level, const char* list, int length) {
  ContentHash hash;
  const auto header = format::header(level);
  hash.update(header.data(), header.size());
  hash.update(list, static_cast<size_t>(length));
  return hash.digest();
}

// The layout is in doc/FORMAT.md, "Trailer". A new kind of record takes a
// new type number before the end record; readers skip types they do not
// know, so the version stays 1.
std::string trailerBytes(int level, uint64_t listHash, const std::vector<uint64_t>& entryHashes,
                         const Metadata* metadata) {
  std::string t(magic, magicLength);
  t.push_back(static_cast<char>(version));
  std::string payload;
  putBigEndian(payload, entryHashes.size(), 8);
  putRecord(t, RecordType::Count, payload);
  payload.clear();
  putBigEndian(payload, listHash, 8);
  putRecord(t, RecordType::ListHash, payload);
  payload.clear();
  for (uint64_t h : entryHashes) putBigEndian(payload, h, 8);
  putRecord(t, RecordType::EntryHash, payload);
  if (metadata) {
    Previous previous;
    payload.clear();
    for (const Attributes& a : metadata->entries) putAttributes(payload, a, previous);
    putRecord(t, RecordType::Attributes, payload);
    payload.clear();
    previous = Previous();
    for (const Metadata::Directory& d : metadata->directories) {
      putAttributes(payload, d.attributes, previous);
      putName(payload, d.name, previous);
    }
    if (!metadata->directories.empty()) putRecord(t, RecordType::Directory, payload);
    payload.clear();
    previous = Previous();
    for (const Metadata::Link& l : metadata->links) {
      putAttributes(payload, l.attributes, previous);
      putName(payload, l.name, previous);
      putNumber(payload, l.target.size());
      payload += l.target;
    }
    if (!metadata->links.empty()) putRecord(t, RecordType::Link, payload);
  }
  t.push_back(static_cast<char>(RecordType::End));
  putBigEndian(t, endPayload, 4);
  putBigEndian(t, t.size() + 4 + 8, 4);
  putBigEndian(t, hashBytes(t.data(), t.size()), 8);
  return level > 0 ? std::string(3, '\xFF') + t : t;
}

namespace {

// One metadata record: every byte of it must be read by its items.
bool readMetadata(RecordType type, const unsigned char* payload, uint64_t n, Metadata& metadata) {
  Reader in{payload, payload + n};
  Previous previous;
  while (in.at != in.end) {
    Attributes a;
    if (!getAttributes(in, a, previous)) return false;
    if (type == RecordType::Attributes) {
      metadata.entries.push_back(a);
    } else if (type == RecordType::Directory) {
      metadata.directories.push_back(Metadata::Directory{std::string(), a});
      if (!getName(in, metadata.directories.back().name, previous)) return false;
    } else {
      metadata.links.push_back(Metadata::Link{std::string(), std::string(), a});
      Metadata::Link& link = metadata.links.back();
      uint64_t length;
      if (!getName(in, link.name, previous) || !in.number(length) || !in.text(length, link.target)) return false;
    }
  }
  return true;
}

}  // namespace

TrailerSearch findTrailer(FILE* archive, long length, Trailer& trailer) {
  trailer = Trailer();
  // Past the header and at least one byte of file list.
  if (length < format::kHeaderSize + 1 + smallestTrailer) return TrailerSearch::Absent;
  unsigned char end[recordHeader + endPayload];
  if (fseek(archive, length - static_cast<long>(sizeof end), SEEK_SET) != 0 ||
      fread(end, 1, sizeof end, archive) != sizeof end)
    return TrailerSearch::Absent;
  if (end[0] != static_cast<int>(RecordType::End) || get(end + 1, 4) != endPayload) return TrailerSearch::Absent;
  long size = static_cast<long>(get(end + 5, 4));
  if (size < smallestTrailer || size > length - (format::kHeaderSize + 1)) return TrailerSearch::Absent;
  std::vector<unsigned char> t(static_cast<size_t>(size));
  long start = length - size;
  if (fseek(archive, start, SEEK_SET) != 0 || fread(t.data(), 1, t.size(), archive) != t.size())
    return TrailerSearch::Absent;
  if (std::memcmp(t.data(), magic, magicLength) != 0) return TrailerSearch::Absent;
  // From here on it is a trailer, whole or damaged.
  if (hashBytes(t.data(), t.size() - 8) != get(t.data() + t.size() - 8, 8) || t[magicLength] != version)
    return TrailerSearch::Damaged;
  bool haveCount = false, haveList = false, haveHashes = false;
  bool haveMetadata[3] = {false, false, false};
  size_t at = magicLength + 1;
  const size_t endAt = t.size() - sizeof end;
  while (at < endAt) {
    if (endAt - at < recordHeader) return TrailerSearch::Damaged;
    // Any byte: one this version does not name is a later record.
    const auto type = static_cast<RecordType>(t[at]);
    uint64_t n = get(&t[at + 1], 4);
    at += recordHeader;
    if (n > endAt - at) return TrailerSearch::Damaged;
    const unsigned char* payload = &t[at];
    switch (type) {
      case RecordType::End: return TrailerSearch::Damaged;  // only once, at the end
      case RecordType::Count:
        if (n != 8 || haveCount) return TrailerSearch::Damaged;
        trailer.entryCount = get(payload, 8);
        haveCount = true;
        break;
      case RecordType::ListHash:
        if (n != 8 || haveList) return TrailerSearch::Damaged;
        trailer.listHash = get(payload, 8);
        haveList = true;
        break;
      case RecordType::EntryHash:
        if (n % 8 != 0 || haveHashes) return TrailerSearch::Damaged;
        for (uint64_t i = 0; i < n; i += 8) trailer.entryHashes.push_back(get(payload + i, 8));
        haveHashes = true;
        break;
      case RecordType::Attributes:
      case RecordType::Directory:
      case RecordType::Link: {
        bool& seen = haveMetadata[static_cast<int>(type) - static_cast<int>(RecordType::Attributes)];
        if (seen || !readMetadata(type, payload, n, trailer.metadata)) return TrailerSearch::Damaged;
        seen = true;
        break;
      }
      default: break;  // a later record: skipped
    }
    at += n;
  }
  if (at != endAt || !haveCount || !haveList || !haveHashes || trailer.entryHashes.size() != trailer.entryCount ||
      (haveMetadata[0] && trailer.metadata.entries.size() != trailer.entryCount))
    return TrailerSearch::Damaged;
  trailer.start = start;
  return TrailerSearch::Found;
}

}  // namespace korvex
