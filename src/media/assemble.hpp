#pragma once
// Assembly of one day of staged segments into one file in the record store.
// Both tasks write under a temporary name beside the output and rename it
// into place only when complete, so a failed re-run never spoils an earlier
// output; and both hold the day's DaySlot, so merges of one staging
// directory run one after another.
#include <string>

#include "util/error.hpp"

namespace upload {

// Remuxes the segments of "stageRoot/productId/channel/dayStr" through a
// playlist and ffmpeg into "outRoot/productId/START-channel.mp4". Reports
// only to the log.
void TsMergeByUri(const std::string& stageRoot, const std::string& outRoot, const std::string& productId,
                  const std::string& channel, const std::string& dayStr, bool rm);

// Joins the same segments byte for byte, in start order, into
// "outRoot/productId/START-channel.ts". A missing staging directory is no
// failure and leaves no trace.
Error TsMergeByCat(const std::string& stageRoot, const std::string& outRoot, const std::string& productId,
                   const std::string& channel, const std::string& dayStr, bool rm);

// The joining step of TsMergeByCat: "outDir/START-channel.ts" from the
// segments of stageDir. An empty catalogue removes that output and makes none.
Error GenFileCat(const std::string& stageDir, const std::string& outDir, const std::string& channel);

}  // namespace upload
