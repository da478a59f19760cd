#pragma once
// A lower stage's record.
struct Record {};
