#pragma once

#include <cstdint>
#include <span>

// Sends one image to the device on the current port: makes it the current image,
// prints its CRC and MD5, announces it, has the device wipe, streams the data frames
// and activates it, printing how long the wipe and the transfer took.
// False when the device stopped answering or taking data, or the port failed: the
// image is then not activated, and one line says why.
bool updateImage(std::span<const uint8_t> image, int64_t fileId);
