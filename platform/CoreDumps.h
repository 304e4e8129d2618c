// Core dumps while secrets live. A crash during the key derivation would otherwise write the
// password, or the derivation's memory from which the key can be finished without it, into a
// core file that anyone with the user's rights (or a crash reporter) may read later.
#pragma once

namespace quarvel {

// Keeps the process from dumping its memory while at least one holder lives: the first one
// marks the process as not dumpable and sets the core size limit to 0, the last one restores
// both as they were. Holders may live on any thread.
class TNoCoreDumps {
public:
  TNoCoreDumps();
  ~TNoCoreDumps();
  TNoCoreDumps(const TNoCoreDumps&);
  TNoCoreDumps& operator=(const TNoCoreDumps&) { return *this; }
};

} // namespace quarvel
