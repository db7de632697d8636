#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::platform {

// A coroutine on the process's Asio executors.
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

namespace async {
namespace asio = boost::asio;
}  // namespace async

}  // namespace kelvo::platform
