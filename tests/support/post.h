// A POST of a text body to a loopback address, for tests that drive the
// harness or another local server over HTTP; the answer's body as text.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvo::testing {

inline std::string post(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* sink) {
        static_cast<std::string*>(sink)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // A guard against a hanging server, not a speed check.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << url;
  curl_easy_cleanup(h);
  return out;
}

}  // namespace kelvo::testing
