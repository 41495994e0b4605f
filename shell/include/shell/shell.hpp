#pragma once
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "shell/folders.hpp"
#include "shell/runtime.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"
