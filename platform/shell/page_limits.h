// What the pages of one origin, and one page, may hold of the program at once: every bound of the
// page bridge in one place, each with its reason. An origin is counted by CallerOrigin::text()
// everywhere ("https://host"), the same text its refusals name.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/shell/permissions.h"

namespace platform::shell {

// ---- One call ----
// A call's arguments beyond this are refused unread; larger files are written in parts.
inline constexpr std::size_t kMaxCallBodyBytes = 64u << 20;
// Copying or writing out JSON recurses once per level.
inline constexpr std::size_t kMaxCallDepth = 128;
// The parsed form of tiny values is many times their text.
inline constexpr std::size_t kMaxCallValues = 1u << 20;

// ---- Arguments the window's thread works through ----
// A real event name is a few dozen bytes; a listener keeps its name, so this and the listener cap
// bound what an origin's listeners hold (4096 x 256 bytes, 1 MiB).
inline constexpr std::size_t kMaxEventNameBytes = 256;
// The longest path the system opens (PATH_MAX, its NUL not counted); scope checks, folder lookups
// and the files' records work through every byte of it.
inline constexpr std::size_t kMaxPathBytes = 4095;
// Links carrying a session's query are a few KiB; the URL is parsed and matched against the
// scopes on the window's thread.
inline constexpr std::size_t kMaxUrlBytes = 64u << 10;
// Items one reveal shows: each is looked up on the window's thread, and the file manager is asked
// for them all at once while the window waits for its answer.
inline constexpr std::size_t kMaxRevealedItems = 64;
// A save dialog's filters, built into the toolkit's chooser on the window's thread: a real dialog
// has a handful, each with a few extensions and a short name.
inline constexpr std::size_t kMaxDialogFilters = 64;
inline constexpr std::size_t kMaxDialogFilterExtensions = 64;
inline constexpr std::size_t kMaxDialogFilterNameBytes = 256;
inline constexpr std::size_t kMaxDialogExtensionBytes = 64;
// A dialog's title is laid out by the toolkit; a real one is a line.
inline constexpr std::size_t kMaxDialogTitleBytes = 1024;

// ---- Calls under way, per origin ----
// Calls with more arguments than this are large. A part of 4 MiB of data, which the docs advise,
// is about 5.6 MB of Base64 JSON: it stays a small call.
inline constexpr std::size_t kLargeCallBytes = 8u << 20;
// Large calls of one origin under way at once: each may hold up to kMaxCallBodyBytes.
inline constexpr std::size_t kMaxLargeCallsPerOrigin = 2;
// What the small calls of one origin under way hold together, apart from its large ones: room
// for eight of the largest small calls whatever large calls are under way.
inline constexpr std::size_t kSmallCallBytesPerOrigin = 8 * kLargeCallBytes;
// Calls' arguments read and parsed at once, origins taking turns: enough that one origin's two
// large calls leave workers for every other's.
inline constexpr unsigned kCallWorkers = 6;
// Work done off the window's thread for calls (decoding and writing files, writing out event
// payloads), origins taking turns and each page's calls in order.
inline constexpr unsigned kPageWorkers = 4;

// ---- Pages with a channel, per origin in a window ----
// A real page has a handful of frames. The window's top page is not counted: frames cannot take
// its channel, its files or its listeners.
inline constexpr std::size_t kMaxChannelsPerOrigin = 16;
// Documents of the pages of one origin in a window, with a channel or without one (between
// channels, for kDocumentGrace): room for every page with a channel and as many away. A new
// document past it lets the origin's oldest document without a channel go, as if its grace had
// run out. The window's top page has as many of its own. With the listener and file caps this
// bounds what the origin's pages hold; what is held for pages between channels is bounded per
// page below and, past the headers, is payloads the sender's undelivered bytes count.
inline constexpr std::size_t kMaxDocumentsPerOrigin = 2 * kMaxChannelsPerOrigin;
// Files open at once for the pages of one origin in a window (and again for the top page).
inline constexpr std::size_t kMaxOpenFilesPerOrigin = 256;
// Listeners of the pages of one origin in a window (and again for the top page): an emit costs
// the window's thread the listeners of its event, and each delivery writes their ids.
inline constexpr std::size_t kMaxListenersPerOrigin = 4096;

// Save dialogs of a window take turns, one shown at a time. The pages of one origin may have this
// many waiting in a window beside one shown: a user saves one thing at a time, and a page asking
// for more is stacking up dialogs for the user to get through; past it, "busy: …".
inline constexpr std::size_t kMaxWaitingSaveDialogsPerOrigin = 4;

// ---- A page between channels ----
// A page whose channel ended (a cancelled navigation, window.stop(), the back/forward cache) keeps
// its files and listeners this long for it to come back; a page that has not is gone.
inline constexpr std::chrono::seconds kDocumentGrace{30};
// Events kept for a page while it has no channel. Past either bound the oldest are dropped, a
// deep link last.
inline constexpr std::size_t kMaxHeldEventsPerPage = 1024;
inline constexpr std::size_t kMaxHeldEventBytesPerPage = 64u << 20;
// Events already written to a channel that are kept to be sent again should the channel end
// before the page read them, until the page says it has: as many as a page between channels is
// held, so that what it was promised holds whether or not the engine had taken the lines.
inline constexpr std::size_t kMaxResentEventsPerPage = kMaxHeldEventsPerPage;
inline constexpr std::size_t kMaxResentEventBytesPerPage = kMaxHeldEventBytesPerPage;
// A channel can stall without ending (the engine's network process died under it): a channel with
// nothing to send gets an empty line this often, and a page that heard nothing on its channel for
// kChannelSilence asks for a new one. Several beats fit in the silence, so that a busy window
// delays no page into asking again.
inline constexpr std::chrono::seconds kChannelKeepalive{1};
inline constexpr std::chrono::seconds kChannelSilence{4};

// ---- Calls' outcomes, per page ----
// Outcomes of a page's calls kept until the page says it has them (it does so with its next call,
// or within a second): a page whose request was cancelled asks for its call's outcome instead of
// guessing. Past either bound the page's calls are refused as busy until it catches up; a real
// page has a few dozen calls under way at most, and its replies are small.
inline constexpr std::size_t kMaxKeptOutcomesPerPage = 1024;
inline constexpr std::size_t kMaxKeptOutcomeBytesPerPage = 16u << 20;

// ---- A page whose engine process ended ----
// The window shows its page again this many times within kPageReloadPeriod; a page that makes the
// engine's process end again and again is then left for the user to reload, with the reason.
inline constexpr std::size_t kMaxPageReloads = 3;
inline constexpr std::chrono::seconds kPageReloadPeriod{60};

// ---- Events, per origin ----
// Payloads an origin emitted that are still on their way to pages; past this its emits are
// refused as busy, so that a sender, never its receivers, waits for slow pages.
inline constexpr std::size_t kMaxUndeliveredEventBytesPerOrigin = 256u << 20;

// The key every per-origin bound counts by.
inline std::string origin_key(const CallerOrigin& origin) { return origin.text(); }

}  // namespace platform::shell
