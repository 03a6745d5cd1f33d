// beast.hpp: Boost.Asio and Boost.Beast as the engine includes them. Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>, so that comes first here.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
