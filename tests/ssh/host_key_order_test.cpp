// The host key algorithms offered, ordered by the key types the known-hosts
// file lists for the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conf/ssh_methods.h"
#include "ssh/client_revoked.h"
#include "ssh/host_key_order.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using conf::SshMethodKind;

TEST(HostKeyOrder, ListedTypesInTheFilesOrderComeFirst) {
  testsupport::TempDir dir;
  // A hashed line as ssh-keygen -H writes it.
  testsupport::WriteFile(dir.Path() / "hashed", "[10.0.0.1]:2222 ecdsa-sha2-nistp384 AAAA\n");
  const auto hash = testsupport::RunProgram({"ssh-keygen", "-q", "-H", "-f", (dir.Path() / "hashed").string()});
  ASSERT_EQ(hash.exitCode, 0) << hash.err;
  const std::string hashed = testsupport::ReadFile(dir.Path() / "hashed");
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;

  const std::string name = "[10.0.0.1]:2222";
  const std::string file =
      "# [10.0.0.1]:2222 ssh-dss AAAA\n"
      "10.0.0.1 ssh-ed25519 AAAA\n"  // another port
      "@revoked [10.0.0.1]:2222 ecdsa-sha2-nistp256 AAAA\n"
      "@cert-authority [10.0.0.1]:2222 ssh-ed25519 AAAA\n"
      "[10.0.0.10]:2222 ecdsa-sha2-nistp521 AAAA\n"  // another host
      "ctl,[10.0.0.1]:2222 ssh-rsa AAAA\r\n" +
      hashed +  // ecdsa-sha2-nistp384
      "[10.0.0.1]:2222 ssh-rsa BBBB\n"
      "[10.0.0.1]:2222\n";  // no type: nothing
  const std::vector<std::string> types = ssh::ListedKeyTypesInOrder(file, name);
  EXPECT_EQ(types, conf::SplitMethods("ssh-rsa,ecdsa-sha2-nistp384"));

  const auto& builtIn = conf::SupportedMethods(SshMethodKind::HostKey);
  EXPECT_EQ(ssh::PreferListedKeyTypes(builtIn, types),
            conf::SplitMethods("rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp384,ssh-ed25519,ecdsa-sha2-nistp256,"
                               "ecdsa-sha2-nistp521"));
  EXPECT_EQ(ssh::PreferListedKeyTypes(builtIn, {}), builtIn);
  // A type the list does not hold moves nothing; an algorithm left out stays out.
  EXPECT_EQ(
      ssh::PreferListedKeyTypes(conf::SplitMethods("ssh-ed25519,rsa-sha2-256"), conf::SplitMethods("ssh-dss,ssh-rsa")),
      conf::SplitMethods("rsa-sha2-256,ssh-ed25519"));
}

}  // namespace
