// The media download of the helper: one installation medium downloaded as
// the session's user into a target file T, with its progress on the tray and
// its MD5 checked before it is renamed into place.
//
// Several downloaders may aim at one T at once (helpers of several sessions,
// two requests of one helper). They share two files beside T: T + ".lock",
// locked over the whole file by the one that downloads (an open-file-
// description lock, so two threads of one helper exclude each other too),
// and T + ".tmp", which only the lock holder writes. Every other call
// watches T + ".tmp" grow and verifies T once it is there; it takes the
// download over only when the foreign one never started, stalled or left a
// wrong file. Only the lock holder removes the two files.
//
// A download never brings more than the medium's announced size (a whole
// number of mebibytes, the media look-up's rounded figure, up to the next
// one): an answer announcing a longer body is refused before a byte is
// written, and one whose body goes on past the size is cut off there; both
// end with 2, their files removed.
//
// Results: 0 downloaded and verified by this call, 1 nothing to download (T
// already good, kept by configuration, or finished by another downloader),
// 2 failure, 3 not enough free space (3 × the medium's size).
#pragma once

#include <cstdint>
#include <string>

#include "launcher/install/media_data.h"

class QALHttpClient;

namespace Utils {

// The pauses of the download, in milliseconds; tests shorten them.
struct DownloadTimings {
  std::uint32_t pollMs = 416;          // a waiter's observations of a foreign download
  std::uint32_t failedReadMs = 5000;   // after a failed read of the body
  std::uint32_t failedSendMs = 5000;   // after a failed send of the request
};
void SetDownloadTimings(const DownloadTimings& timings);
DownloadTimings GetDownloadTimings();

int DownloadMedia(const std::string& output, const MediaInfo& media, int low, int high);

// Removes what killed downloaders left in `folder`: each "<name>.lock" that no
// download holds goes, with its "<name>.tmp", taken and removed under the
// lock as a finishing download removes its own. The files of a download under
// way (its lock held) and every other file stay. Every download sweeps its
// target's folder; the helper sweeps its TEMP folder when it starts.
void RemoveStaleDownloadFiles(const std::string& folder);

}  // namespace Utils

// Sends the request the client has opened, up to three times (a pause after
// each failure); true with the HTTP status in `status`. False when every
// attempt failed, the status could not be read, or on the stop order. Throws
// std::invalid_argument / std::out_of_range for a status that is no number.
bool SendRequest(QALHttpClient& client, unsigned long& status);
