// The Asio names now live at the bottom layer (platform/asio.hpp); this
// header forwards to them so that the layers above keep their includes.
#pragma once

#include "platform/asio.hpp"
