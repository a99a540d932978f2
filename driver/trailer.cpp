#include "driver/trailer.h"

#include <cstring>
#include <utility>

#include "common/content_hash.h"

namespace korvex {

namespace {

const char magic[] = "KVXT";
const int magicLength = 4;
const int version = 1;
enum RecordType {
  EndRecord = 0,
  CountRecord = 1,
  ListHashRecord = 2,
  EntryHashRecord = 3,
  AttributesRecord = 4,
  DirectoryRecord = 5,
  LinkRecord = 6,
};
const int attributesLength = 16;
const int recordHeader = 5;
const int endPayload = 12;
// Magic, version and the end record.
const long smallestTrailer = magicLength + 1 + recordHeader + endPayload;

void put(std::string& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint64_t get(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

void record(std::string& out, int type, const std::string& payload) {
  out.push_back(static_cast<char>(type));
  put(out, payload.size(), 4);
  out += payload;
}

void putAttributes(std::string& out, const Attributes& a) {
  put(out, a.mode, 4);
  put(out, static_cast<uint64_t>(a.seconds), 8);
  put(out, a.nanoseconds, 4);
}

bool getAttributes(const unsigned char* in, Attributes& a) {
  a.mode = static_cast<uint32_t>(get(in, 4));
  a.seconds = static_cast<int64_t>(get(in + 4, 8));
  a.nanoseconds = static_cast<uint32_t>(get(in + 12, 4));
  return a.nanoseconds < 1000000000u;
}

// A stored name or a link's target: not empty, no NUL in it.
bool getText(const unsigned char* in, uint64_t length, std::string& text) {
  text.assign(reinterpret_cast<const char*>(in), static_cast<size_t>(length));
  return length > 0 && text.find('\0') == std::string::npos;
}

}  // namespace

uint64_t list_hash(int level, const char* list, int length) {
  ContentHash hash;
  char header[8] = {'k', 'o', 'r', 'v', 'e', 'x', '\0', static_cast<char>('0' + level)};
  hash.update(header, sizeof header);
  hash.update(list, static_cast<size_t>(length));
  return hash.digest();
}

// Layout (all numbers big-endian):
//   [FF FF FF, above level 0] "KVXT" version(1)
//   record*: type(1) length(4) payload(length)
//     1 entry count (8)   2 XXH3-64 of header + file list (8)
//     3 XXH3-64 of each entry's content, in list order (8 each)
//     4 attributes of each entry, in list order (16 each)
//     5 one directory: attributes (16), stored name (the rest)
//     6 one link: attributes (16), name length (4), name, target (the rest)
//   attributes: permission bits (4), mtime seconds (8, two's complement),
//     nanoseconds (4).
//   end record, last: 0, length 12, trailer length from "KVXT" (4),
//     XXH3-64 of every trailer byte before it (8).
// A new kind of record takes a new type number before the end record;
// readers skip types they do not know, so the version stays 1.
std::string trailer_bytes(int level, uint64_t listHash, const std::vector<uint64_t>& entryHashes,
                          const Metadata* metadata) {
  std::string t(magic, magicLength);
  t.push_back(static_cast<char>(version));
  std::string payload;
  put(payload, entryHashes.size(), 8);
  record(t, CountRecord, payload);
  payload.clear();
  put(payload, listHash, 8);
  record(t, ListHashRecord, payload);
  payload.clear();
  for (uint64_t h : entryHashes) put(payload, h, 8);
  record(t, EntryHashRecord, payload);
  if (metadata) {
    payload.clear();
    for (const Attributes& a : metadata->entries) putAttributes(payload, a);
    record(t, AttributesRecord, payload);
    for (const Metadata::Directory& d : metadata->directories) {
      payload.clear();
      putAttributes(payload, d.attributes);
      payload += d.name;
      record(t, DirectoryRecord, payload);
    }
    for (const Metadata::Link& l : metadata->links) {
      payload.clear();
      putAttributes(payload, l.attributes);
      put(payload, l.name.size(), 4);
      payload += l.name;
      payload += l.target;
      record(t, LinkRecord, payload);
    }
  }
  t.push_back(static_cast<char>(EndRecord));
  put(t, endPayload, 4);
  put(t, t.size() + 4 + 8, 4);
  put(t, hash_bytes(t.data(), t.size()), 8);
  return level > 0 ? std::string(3, '\xFF') + t : t;
}

TrailerSearch find_trailer(FILE* archive, long length, Trailer& trailer) {
  trailer = Trailer();
  // Past the 8-byte header and at least one byte of file list.
  if (length < 9 + smallestTrailer) return TrailerSearch::Absent;
  unsigned char end[recordHeader + endPayload];
  if (fseek(archive, length - static_cast<long>(sizeof end), SEEK_SET) != 0 ||
      fread(end, 1, sizeof end, archive) != sizeof end)
    return TrailerSearch::Absent;
  if (end[0] != EndRecord || get(end + 1, 4) != endPayload) return TrailerSearch::Absent;
  long size = static_cast<long>(get(end + 5, 4));
  if (size < smallestTrailer || size > length - 9) return TrailerSearch::Absent;
  std::vector<unsigned char> t(static_cast<size_t>(size));
  long start = length - size;
  if (fseek(archive, start, SEEK_SET) != 0 || fread(t.data(), 1, t.size(), archive) != t.size())
    return TrailerSearch::Absent;
  if (std::memcmp(t.data(), magic, magicLength) != 0) return TrailerSearch::Absent;
  // From here on it is a trailer, whole or damaged.
  if (hash_bytes(t.data(), t.size() - 8) != get(t.data() + t.size() - 8, 8) || t[magicLength] != version)
    return TrailerSearch::Damaged;
  bool haveCount = false, haveList = false, haveHashes = false, haveAttributes = false;
  size_t at = magicLength + 1;
  const size_t endAt = t.size() - sizeof end;
  while (at < endAt) {
    if (endAt - at < recordHeader) return TrailerSearch::Damaged;
    int type = t[at];
    uint64_t n = get(&t[at + 1], 4);
    at += recordHeader;
    if (n > endAt - at) return TrailerSearch::Damaged;
    const unsigned char* payload = &t[at];
    switch (type) {
      case EndRecord:
        return TrailerSearch::Damaged;  // only once, at the end
      case CountRecord:
        if (n != 8 || haveCount) return TrailerSearch::Damaged;
        trailer.entryCount = get(payload, 8);
        haveCount = true;
        break;
      case ListHashRecord:
        if (n != 8 || haveList) return TrailerSearch::Damaged;
        trailer.listHash = get(payload, 8);
        haveList = true;
        break;
      case EntryHashRecord:
        if (n % 8 != 0 || haveHashes) return TrailerSearch::Damaged;
        for (uint64_t i = 0; i < n; i += 8) trailer.entryHashes.push_back(get(payload + i, 8));
        haveHashes = true;
        break;
      case AttributesRecord:
        if (n % attributesLength != 0 || haveAttributes) return TrailerSearch::Damaged;
        for (uint64_t i = 0; i < n; i += attributesLength) {
          trailer.metadata.entries.emplace_back();
          if (!getAttributes(payload + i, trailer.metadata.entries.back())) return TrailerSearch::Damaged;
        }
        haveAttributes = true;
        break;
      case DirectoryRecord: {
        Metadata::Directory d;
        if (n <= attributesLength || !getAttributes(payload, d.attributes) ||
            !getText(payload + attributesLength, n - attributesLength, d.name))
          return TrailerSearch::Damaged;
        trailer.metadata.directories.push_back(std::move(d));
        break;
      }
      case LinkRecord: {
        Metadata::Link l;
        if (n < attributesLength + 4 || !getAttributes(payload, l.attributes)) return TrailerSearch::Damaged;
        uint64_t nameLength = get(payload + attributesLength, 4);
        uint64_t rest = n - attributesLength - 4;
        if (nameLength >= rest || !getText(payload + attributesLength + 4, nameLength, l.name) ||
            !getText(payload + attributesLength + 4 + nameLength, rest - nameLength, l.target))
          return TrailerSearch::Damaged;
        trailer.metadata.links.push_back(std::move(l));
        break;
      }
      default:
        break;  // a later record: skipped
    }
    at += n;
  }
  if (at != endAt || !haveCount || !haveList || !haveHashes || trailer.entryHashes.size() != trailer.entryCount ||
      (haveAttributes && trailer.metadata.entries.size() != trailer.entryCount))
    return TrailerSearch::Damaged;
  trailer.start = start;
  return TrailerSearch::Found;
}

}  // namespace korvex
