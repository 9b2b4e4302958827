#pragma once

#include <cstddef>
#include <type_traits>

/* container_of with compile-time checks: the owner must be standard-layout and
 * the member must have the pointer's type. For a nested member path use
 * offsetof directly. */
#define LV_CONTAINER_OF(ptr, type, member)                                                        \
	([](auto *p_) noexcept -> type * {                                                        \
		static_assert(std::is_standard_layout_v<type>, #type " must be standard-layout"); \
		static_assert(                                                                    \
		        std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(p_)>>,     \
		                       std::remove_cv_t<decltype(type::member)>>,                 \
		        "member type mismatch");                                                  \
		return reinterpret_cast<type *>(reinterpret_cast<char *>(p_) -                    \
		                                offsetof(type, member));                          \
	}(ptr))
