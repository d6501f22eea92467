// The JSON records both programs share: result items, the /info answer, test requests and answers,
// and users. Keys and their order are given once, by each record's jsonFields.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"

namespace pv {

// One result item of a test.
struct ResultDataStruct {
  std::string type;
  std::string status;
  std::string unit;
  std::string value;
};
constexpr auto jsonFields(const ResultDataStruct*) {
  using S = ResultDataStruct;
  return std::make_tuple(json::field("type", &S::type), json::field("status", &S::status),
                         json::field("unit", &S::unit), json::field("value", &S::value));
}

// The answer of /info.
struct ResultInfo {
  std::string application;
  std::string name;
  std::string description;
  std::string version;
};
constexpr auto jsonFields(const ResultInfo*) {
  using S = ResultInfo;
  return std::make_tuple(json::field("application", &S::application), json::field("name", &S::name),
                         json::field("description", &S::description), json::field("version", &S::version));
}

// The body of the agent's test requests.
struct RequestInput {
  std::string hostname;
  std::string port;
  std::string comment;
  std::string AuthToken;
};
constexpr auto jsonFields(const RequestInput*) {
  using S = RequestInput;
  return std::make_tuple(json::field("hostname", &S::hostname), json::field("port", &S::port),
                         json::field("comment", &S::comment), json::field("AuthToken", &S::AuthToken));
}

// The inputs a test used, as the object "Inputs" holding "Body".
struct RequestInputs {
  RequestInput Body;
};
constexpr auto jsonFields(const RequestInputs*) { return std::make_tuple(json::field("Body", &RequestInputs::Body)); }

// The agent's answer to a ping or connect request.
struct TestActionStruct {
  std::string type;
  std::string status;
  std::string message;
  RequestInputs Inputs;
  std::optional<std::vector<ResultDataStruct>> Data;
};
constexpr auto jsonFields(const TestActionStruct*) {
  using S = TestActionStruct;
  return std::make_tuple(json::field("type", &S::type), json::field("status", &S::status),
                         json::field("message", &S::message), json::field("Inputs", &S::Inputs),
                         json::field("Data", &S::Data));
}

// The inputs of the server's form of a test answer.
struct PingInputs {
  std::string hostname;
  std::string comment;
};
constexpr auto jsonFields(const PingInputs*) {
  return std::make_tuple(json::field("hostname", &PingInputs::hostname), json::field("comment", &PingInputs::comment));
}

struct PingRequestInput {
  PingInputs Body;
};
constexpr auto jsonFields(const PingRequestInput*) {
  return std::make_tuple(json::field("Body", &PingRequestInput::Body));
}

// The server's form of a ping or connect answer: its own REST ping answer and what it reads
// from an agent.
struct PingActionStruct {
  std::string type;
  std::string status;
  std::string message;
  PingRequestInput Inputs;
  std::optional<std::vector<ResultDataStruct>> Data;
};
constexpr auto jsonFields(const PingActionStruct*) {
  using S = PingActionStruct;
  return std::make_tuple(json::field("type", &S::type), json::field("status", &S::status),
                         json::field("message", &S::message), json::field("Inputs", &S::Inputs),
                         json::field("Data", &S::Data));
}

// A login name and a password in its stored "{HASH}" form.
struct User {
  std::string Username;
  std::string Password;
};
constexpr auto jsonFields(const User*) {
  return std::make_tuple(json::field("Username", &User::Username), json::field("Password", &User::Password));
}

}  // namespace pv
