#pragma once
// A staging directory holds one channel's segments of one day, each file
// named "START-DURATION.ts" (milliseconds). This lists them in start order
// and writes HLS playlists of them.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace upload {

struct TsName {
  std::int64_t CurMs = 0;
  std::int64_t CurDur = 0;

  bool operator==(const TsName&) const = default;
};

// Segments ordered by start only; ties keep no particular order.
class TsNameSlice : public std::vector<TsName> {
 public:
  using std::vector<TsName>::vector;
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i].CurMs < (*this)[j].CurMs; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
};

void SortTsName(TsNameSlice& names);

// The file name of a segment, always re-made from its numbers ("%d-%d.ts"):
// the name found on disk is never reused.
std::string TsFileName(const TsName& n);

struct TsListing {
  TsNameSlice names;          // sorted by start
  std::int64_t min_start = 0; // see ListTsNames
  std::int64_t max_dur = 0;
  Error err;                  // set only when the directory cannot be listed
};

// Catalogues dir. min_start is a running value over the entries in name
// order that treats 0 as "none kept yet": a start that reads as 0 lets the
// next entry's start become the minimum again.
TsListing ListTsNames(const std::string& dir);

// The whole playlist text for a catalogue whose longest segment is max_dur.
std::string M3u8Text(const TsNameSlice& names, std::int64_t max_dur);

struct M3u8Result {
  std::string path;  // "DIR/UNIXSECONDS.m3u8"; empty when listing failed
  std::int64_t min_start = 0;
  Error err;
};

// Writes a playlist of dir's segments into dir.
M3u8Result GenFilesToM3u8(const std::string& dir);

struct PlaylistResult {
  std::string path;
  Error err;
};

// GenFilesToM3u8 on "root/productId/channel/dayStr", with its log line.
PlaylistResult TsGenM3u8(const std::string& root, const std::string& productId, const std::string& channel,
                         const std::string& dayStr);

}  // namespace upload
