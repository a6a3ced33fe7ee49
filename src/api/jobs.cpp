// Job polling routes.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "http/validation.hpp"
#include "jobs/jobs.hpp"

namespace velmo::api {

void register_jobs_routes(http::Router& r, const ApiContext&) {
  // The literal path wins over the {job_id} pattern below because the router prefers the more
  // specific match, so "active" is not parsed as an id.
  r.get("/api/jobs/active", [](http::Request&, http::Response& res) {
    res.set_json(Json{{"jobs", jobs::list_active()}});
  });
  r.get("/api/jobs/{job_id}", [](http::Request& req, http::Response& res) {
    auto job = jobs::get_job(http::path_int(req, "job_id"));
    // An empty result becomes a 404.
    if (!job) throw Error(ErrorKind::not_found, "任务不存在");
    res.set_json(*job);
  });
}

}  // namespace velmo::api
