#pragma once
// A station profile: what a production bench judges each unit by, kept in a
// small text file beside the bench. One option a line, in the words the
// judging tools take on their command line, without the dashes:
//
//   # Bench 3, SpO2 modules
//   station Bench 3
//   port 1
//   seconds 30
//   settle 5
//   expect hr=72±3
//   status Measuring>=95%
//   no-hangup
//   results postgresql://line/oxidesk
//   record-dir ~/runs
//
// Each line becomes one "--name=value" argument and goes through the same
// parser as oxidesk-decode's command line (CommandLine and JudgeOptions), so
// a profile and a command line cannot come to mean different things. A line
// the parser refuses is reported with its number and text.
#include <QString>
#include <cstdint>

#include "session/expectations.h"

struct StationProfile {
    QString name;  // the file's name without its last extension
    QString path;
    session::ExpectationConfig judge;
    double seconds = 0;  // how long each unit runs
    uint8_t port = 1;    // the COM number the station opens
    QString station;     // empty: the host name
    QString results;     // the store's URL; empty: the default SQLite file
    QString recordDir;   // where each unit's stream and capture go; "~/" expanded
};

// Parses a profile's text. `source` names it in messages ("bench3.profile").
// Returns false with one line: "bench3.profile:4: 'expect hr=abc': …".
bool ParseStationProfile(const QString& text, const QString& source, StationProfile& out,
                         QString& error);

// Reads and parses a file; the profile's name comes from the file's name.
bool LoadStationProfile(const QString& path, StationProfile& out, QString& error);

// Where units are recorded when the profile names no directory:
// $XDG_DATA_HOME/oxidesk/runs, else ~/.local/share/oxidesk/runs.
QString DefaultRecordDir();
