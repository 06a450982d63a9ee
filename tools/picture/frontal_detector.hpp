// dlib's frontal face detector as one process-wide original (private to the picture layer). dlib
// ships the detector as a compressed string whose decoding takes about a second of CPU, so the
// build decodes it once (frontal-detector-make) and stages the ready detector beside the tools as
// <resources>/models/frontal_face_detector.dat, which reads in milliseconds. A process reads it once,
// on first use, and every finder or tracker works on its own copy (a copy is a few hundred
// kilobytes of filters; a search keeps scratch state in the detector, so copies are not shared
// between threads).
//
// The file: a header line, the payload's length (8 bytes, little-endian) and SHA-256, then the
// detector in dlib's own serialized form. Without the file (a tool run from a build tree of its
// own, the in-process tests) the detector is decoded from dlib's string as before; a file that is
// there but does not check out fails the run with a sentence naming it.
#pragma once

#include <filesystem>
#include <string>

#include <dlib/image_processing/frontal_face_detector.h>

#include "core/result.hpp"

namespace marlow::picture {

inline constexpr const char* FRONTAL_DETECTOR_FILE = "frontal_face_detector.dat";

// The file's bytes for `detector`, and the detector back from such bytes (`shown` names the file
// in the error: "the face detector file <shown> is damaged (...)").
std::string frontal_detector_bytes(const dlib::frontal_face_detector& detector);
core::Result<dlib::frontal_face_detector> frontal_detector_from(const std::string& bytes, const std::string& shown);
// The detector from `file`: the file must be a regular file of at most a few megabytes.
core::Result<dlib::frontal_face_detector> read_frontal_detector(const std::filesystem::path& file);

// The process's detector: from FRONTAL_DETECTOR_FILE in the models folder beside the tools (the
// folder above the executable's), else decoded by dlib. Read once; every later call answers the
// same. Tools call it where a run can still fail with a sentence, before any finder is made.
const core::Result<dlib::frontal_face_detector>& frontal_detector_loaded();
// The same detector; throws std::runtime_error with the load's sentence when it failed.
const dlib::frontal_face_detector& frontal_detector();

}  // namespace marlow::picture
