/* The daemon's allocation functions, on malloc and free.
 *
 * Daemon code allocates only with new (std::nothrow) and frees with delete, so
 * these few replacements are all the C++ allocation it needs: with them the
 * executable maps no C++ runtime (routers often ship none, and the shared one
 * costs more resident memory than the whole daemon). The throwing forms are
 * deliberately missing: a use of one pulls the runtime in and fails the check
 * of the executable's needed libraries. Linked into the executable only; the
 * tests keep the C++ library's own. */

#include <cstdlib>
#include <new>

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	/* malloc(0) may give a null pointer; new must not */
	return std::malloc(size ? size : 1);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
	return std::malloc(size ? size : 1);
}

void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete[](void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
	std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}
