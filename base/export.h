// Symbol export of libkestrix. The library is built with hidden visibility;
// everything that belongs to its public interface carries KESTRIX_API.
#pragma once

#define KESTRIX_API __attribute__((visibility("default")))
