"""Private servers and local fakes that the integration tests run against."""
