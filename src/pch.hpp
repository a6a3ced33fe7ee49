// Precompiled header: the JSON library's templates dominate compile time.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <mutex>
#include <fmt/format.h>
