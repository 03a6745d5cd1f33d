// beast.hpp: Boost.Asio and Boost.Beast as the bridge includes them. Boost 1.74's
// awaitable.hpp (pulled in by asio.hpp) uses std::exchange without including <utility>, so
// that comes first here.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
