// The parallel archive's index: its records, how they are written and read back, and the checks
// on them.
#include "library/parallel_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/content_hash.h"
#include "common/unique_file.h"
#include "library/container.h"
#include "library/records.h"

namespace korvex {

namespace {

const char headerMagic[] = "korvexP";
const char indexMagic[] = "KVXI";
const int indexVersion = 1;
// The type byte of each record; an index of a later version may hold
// others, which are skipped.
enum class IndexRecord { End = 0, Parts = 1, List = 2, Pieces = 3 };
// A type byte and a four-byte big-endian payload length precede each record's payload.
const int recordHeader = 5;
// The End payload is the index's total size in four bytes and its hash in eight. Both have fixed
// widths, so readIndex can find the End record by counting back from the trailer.
const int endPayload = 12;

// Reads one record's payload; every read fails past its end.
struct Reader {
  const unsigned char* at;
  const unsigned char* end;

  // Big-endian, as putBigEndian writes. A read that does not fit consumes nothing and leaves value
  // as it was.
  bool fixed(uint64_t& value, int bytes) {
    if (end - at < bytes) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | *at++;
    return true;
  }
  bool number(uint64_t& value) { return readNumber(at, end, value); }
};

// The validity check must come first: the loop uses the results of both finds unchecked and stops
// at the final NUL. "12\ta.txt\n" becomes size 12 and name "a.txt". The INT_MAX test protects the
// cast to int.
bool parseList(const std::string& list, std::vector<ListedEntry>& entries) {
  if (list.size() > INT_MAX || !isValidFileList(list.data(), static_cast<int>(list.size()))) return false;
  for (size_t at = 0; list[at] != '\0';) {
    size_t tab = list.find('\t', at);
    size_t lf = list.find('\n', tab);
    entries.push_back(ListedEntry{std::atoll(list.c_str() + at), list.substr(tab + 1, lf - tab - 1)});
    at = lf + 1;
  }
  return true;
}

bool parseParts(Reader r, ParallelIndex& index) {
  uint64_t count = 0;
  // A part takes 25 bytes, so a count above the bytes left cannot be genuine and is refused before
  // the loop.
  if (!r.number(count) || count == 0 || count > static_cast<uint64_t>(r.end - r.at)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t offset = 0, length = 0, level = 0, hash = 0;
    if (!r.fixed(offset, 8) || !r.fixed(length, 8) || !r.fixed(level, 1) || !r.fixed(hash, 8)) return false;
    // Between the header and the index; appended parts need not follow
    // each other, but none reaches into the index.
    if (level > 8 || offset < 8 || length == 0 || offset > static_cast<uint64_t>(index.start) ||
        length > static_cast<uint64_t>(index.start) - offset)
      return false;
    index.parts.push_back(
        PartRecord{static_cast<long long>(offset), static_cast<long long>(length), static_cast<int>(level), hash});
  }
  return r.at == r.end;
}

// Needs index.entries and index.parts already filled, since entries are matched by position and
// part numbers are checked against the table.
bool parsePieces(Reader r, ParallelIndex& index) {
  for (const ListedEntry& entry : index.entries) {
    uint64_t count = 0;
    // An empty entry still has one piece, hence the + 1 in the limit.
    if (!r.number(count) || count == 0 || count > static_cast<uint64_t>(entry.size) + 1) return false;
    std::vector<Piece> pieces;
    long long sum = 0;
    for (uint64_t k = 0; k < count; ++k) {
      // An uncut entry stores just its part number: length keeps the entry's size and hash stays
      // 0.
      uint64_t part = 0, length = static_cast<uint64_t>(entry.size), hash = 0;
      if (!r.number(part) || part >= index.parts.size()) return false;
      if (count > 1 &&
          (!r.number(length) || length == 0 || length > static_cast<uint64_t>(entry.size) || !r.fixed(hash, 8)))
        return false;
      sum += static_cast<long long>(length);
      pieces.push_back(Piece{static_cast<int>(part), static_cast<long long>(length), hash});
    }
    // The pieces must cover the entry exactly: 300 and 200 are accepted for a size of 500, 300 and
    // 100 are not.
    if (sum != entry.size) return false;
    index.pieces.push_back(std::move(pieces));
  }
  return r.at == r.end;
}

}  // namespace

std::string parallelHeader(int level) {
  std::string header(headerMagic, 7);
  header.push_back(static_cast<char>('0' + level));
  return header;
}

bool isParallelHeader(const unsigned char* header, int& level) {
  if (std::memcmp(header, headerMagic, 7) != 0) return false;
  // Unsigned, so a character below '0' wraps to a huge value and the one comparison with 8 rejects
  // both sides. The result is still true with level -1, which lets a caller tell a bad level from
  // a file of another kind.
  unsigned digit = header[7] - static_cast<unsigned>('0');
  level = digit <= 8 ? static_cast<int>(digit) : -1;
  return true;
}

bool isParallelArchive(const char* name) {
  // Not a FIFO's writer's to wait for: the real open says what it is.
  UniqueFd fd(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  unsigned char header[8] = {};
  int level = 0;
  // A file shorter than eight bytes gives a short read and so counts as no parallel archive, as
  // does a pipe, on which pread fails.
  return fd && pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         isParallelHeader(header, level);
}

std::string pieceName(const std::string& name, size_t piece) { return name + "#" + std::to_string(piece + 1); }

std::string indexBytes(const ParallelIndex& index, const Metadata* metadata) {
  std::string out(indexMagic, 4);
  out.push_back(static_cast<char>(indexVersion));
  std::string payload;
  putNumber(payload, index.parts.size());
  for (const PartRecord& part : index.parts) {
    putBigEndian(payload, static_cast<uint64_t>(part.offset), 8);
    putBigEndian(payload, static_cast<uint64_t>(part.length), 8);
    putBigEndian(payload, static_cast<uint64_t>(part.level), 1);
    putBigEndian(payload, part.hash, 8);
  }
  putRecord(out, IndexRecord::Parts, payload);
  putRecord(out, IndexRecord::List, index.fileList);
  payload.clear();
  for (const std::vector<Piece>& pieces : index.pieces) {
    putNumber(payload, pieces.size());
    for (const Piece& piece : pieces) {
      putNumber(payload, static_cast<uint64_t>(piece.part));
      // Length and hash are left out for an uncut entry; parsePieces takes the length from the
      // list, so the two must change together.
      if (pieces.size() == 1) continue;
      putNumber(payload, static_cast<uint64_t>(piece.length));
      putBigEndian(payload, piece.hash, 8);
    }
  }
  putRecord(out, IndexRecord::Pieces, payload);
  out.push_back(static_cast<char>(IndexRecord::End));
  putBigEndian(out, endPayload, 4);
  // The size counts the whole index, including these last 12 bytes. With 100 bytes in out before
  // this call, 112 is recorded; the hash then covers 104 bytes and fills the remaining 8.
  putBigEndian(out, out.size() + endPayload, 4);
  putBigEndian(out, hashBytes(out.data(), out.size()), 8);
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < index.entries.size(); ++i) hashes.push_back(index.trailer.entryHashes[i]);
  // Level 0: the trailer follows the index directly, with no stream to end.
  out += trailerBytes(0, index.trailer.listHash, hashes, metadata);
  return out;
}

// Works backwards: the trailer gives the End record's place, and its size gives the index's start.
// The caller sets index.level beforehand, as the list hash at the end uses it, and passes empty
// tables, because the parsers append. After a failure index may be partly filled.
bool readIndex(FILE* archive, long length, ParallelIndex& index) {
  if (findTrailer(archive, length, index.trailer) != TrailerSearch::Found) return false;
  const long trailerStart = index.trailer.start;
  unsigned char end[recordHeader + endPayload];
  if (trailerStart < 8 + static_cast<long>(sizeof end) ||
      fseek(archive, trailerStart - static_cast<long>(sizeof end), SEEK_SET) != 0 ||
      fread(end, 1, sizeof end, archive) != sizeof end)
    return false;
  Reader tail{end, end + sizeof end};
  uint64_t type = 0, payloadLength = 0, size = 0, hash = 0;
  // These four reads take exactly the 17 bytes of the buffer, so their results need no check.
  tail.fixed(type, 1);
  tail.fixed(payloadLength, 4);
  tail.fixed(size, 4);
  tail.fixed(hash, 8);
  // The size must leave room for the 8-byte header and hold at least magic, version and End
  // record, 22 bytes. This also bounds the allocation below by the file's own length. With the
  // trailer at 1000 and a size of 300, the index starts at 700.
  if (type != static_cast<uint64_t>(IndexRecord::End) || payloadLength != endPayload ||
      size > static_cast<uint64_t>(trailerStart) - 8 || size < 5 + sizeof end)
    return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  index.start = trailerStart - static_cast<long>(size);
  if (fseek(archive, index.start, SEEK_SET) != 0 || fread(bytes.data(), 1, bytes.size(), archive) != bytes.size())
    return false;
  if (std::memcmp(bytes.data(), indexMagic, 4) != 0 || bytes[4] != indexVersion ||
      hashBytes(bytes.data(), bytes.size() - 8) != hash)
    return false;
  bool haveParts = false, haveList = false, havePieces = false;
  Reader pieces{nullptr, nullptr};
  // at never passes the start of the End record, so the unsigned subtractions in the loop cannot
  // wrap.
  for (size_t at = 5; at < bytes.size() - sizeof end;) {
    if (bytes.size() - sizeof end - at < recordHeader) return false;
    Reader head{&bytes[at], &bytes[at] + recordHeader};
    uint64_t kind = 0, n = 0;
    head.fixed(kind, 1);
    head.fixed(n, 4);
    at += recordHeader;
    if (n > bytes.size() - sizeof end - at) return false;
    Reader payload{&bytes[at], &bytes[at] + n};
    at += n;
    switch (static_cast<IndexRecord>(kind)) {
      // The one End record lies beyond the loop's range; another before it is an error.
      case IndexRecord::End: return false;
      case IndexRecord::Parts:
        if (haveParts || !parseParts(payload, index)) return false;
        haveParts = true;
        break;
      case IndexRecord::List:
        if (haveList) return false;
        index.fileList.assign(reinterpret_cast<const char*>(payload.at), static_cast<size_t>(n));
        if (!parseList(index.fileList, index.entries)) return false;
        haveList = true;
        break;
      case IndexRecord::Pieces:
        if (havePieces) return false;
        // Kept as pointers into bytes, which must stay alive and unresized until parsePieces has
        // run.
        pieces = payload;
        havePieces = true;
        break;
      default: break;  // added by a later version
    }
  }
  // The pieces are read last: they refer to the parts and the list.
  if (!haveParts || !haveList || !havePieces || !parsePieces(pieces, index)) return false;
  // Ties the index to the trailer: the same number of entries, a content hash for each, and the
  // same list hash.
  const Trailer& t = index.trailer;
  return t.entryCount == index.entries.size() && t.entryHashes.size() == index.entries.size() &&
         t.listHash == fileListHash(index.level, index.fileList.data(), static_cast<int>(index.fileList.size()));
}

// If "a.txt" is cut into 300 bytes in part 0 and 200 in part 1, part 1's list has the line
// "200\ta.txt#2". The two vectors are appended to, not cleared, so they should arrive empty for
// their positions to match the lines.
std::string partFileList(const ParallelIndex& index, int part, std::vector<int>* entryOf, std::vector<int>* pieceOf) {
  std::string list;
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const std::vector<Piece>& pieces = index.pieces[i];
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].part != part) continue;
      list += std::to_string(pieces[k].length) + "\t" +
              (pieces.size() == 1 ? index.entries[i].name : pieceName(index.entries[i].name, k)) + "\n";
      if (entryOf) entryOf->push_back(static_cast<int>(i));
      if (pieceOf) pieceOf->push_back(static_cast<int>(k));
    }
  }
  // The NUL is counted in the string's size, as in index.fileList.
  list.push_back('\0');
  return list;
}

}  // namespace korvex
