import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileOwnerAttributeView;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The user's folder on a file system with owners and ACLs instead of modes
 * (NTFS), through attribute views this test keeps: the folders are real,
 * their owners and ACLs are the test's, and a folder made inside another
 * gets that folder's inheritable entries as Windows gives them.
 */
class LoaderAclTest {
    static final class Account implements UserPrincipal {
        final String name;

        Account(String name) {
            this.name = name;
        }

        @Override
        public String getName() {
            return name;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    static final Account ME = new Account("TILL\\pos");
    static final Account SYSTEM = new Account("NT AUTHORITY\\SYSTEM");
    static final Account ADMINS = new Account("BUILTIN\\Administrators");
    static final Account USERS = new Account("BUILTIN\\Users");
    static final Account MALLORY = new Account("TILL\\mallory");
    static final Account INSTALLER = new Account("NT SERVICE\\TrustedInstaller");

    static AclEntry entry(AclEntryType type, Account who, Set<AclEntryPermission> rights, AclEntryFlag... flags) {
        return AclEntry.newBuilder().setType(type).setPrincipal(who).setPermissions(rights).setFlags(flags).build();
    }

    static final Set<AclEntryPermission> READ = EnumSet.of(AclEntryPermission.READ_DATA, AclEntryPermission.EXECUTE,
            AclEntryPermission.READ_ATTRIBUTES, AclEntryPermission.SYNCHRONIZE);
    static final Set<AclEntryPermission> ADD = EnumSet.of(AclEntryPermission.ADD_FILE, AclEntryPermission.ADD_SUBDIRECTORY);
    static final Set<AclEntryPermission> ALL = EnumSet.allOf(AclEntryPermission.class);

    /** Owners and ACLs of the folders below the test's temporary folder; the rest is the real file system. */
    static final class NtfsViews extends QuendraxLoader.Views {
        final Map<Path, UserPrincipal> owners = new HashMap<>();
        final Map<Path, List<AclEntry>> acls = new HashMap<>();

        /** Windows: what a new folder gets from its parent (entries marked to be inherited by folders). */
        List<AclEntry> inherited(Path path) throws IOException {
            List<AclEntry> from = new ArrayList<>();
            for (AclEntry e : acl(path.getParent()).getAcl()) {
                if (e.flags().contains(AclEntryFlag.DIRECTORY_INHERIT)) {
                    from.add(AclEntry.newBuilder(e).setFlags(EnumSet.of(AclEntryFlag.DIRECTORY_INHERIT,
                            AclEntryFlag.FILE_INHERIT)).build());
                }
            }
            return from;
        }

        @Override
        PosixFileAttributeView posix(Path path) {
            return null;
        }

        @Override
        AclFileAttributeView acl(Path path) {
            return new AclFileAttributeView() {
                @Override
                public String name() {
                    return "acl";
                }

                @Override
                public List<AclEntry> getAcl() throws IOException {
                    List<AclEntry> acl = acls.get(path);
                    return acl != null ? acl : path.getParent() == null ? List.of() : inherited(path);
                }

                @Override
                public void setAcl(List<AclEntry> acl) {
                    acls.put(path, List.copyOf(acl));
                }

                @Override
                public UserPrincipal getOwner() throws IOException {
                    return owner(path).getOwner();
                }

                @Override
                public void setOwner(UserPrincipal owner) {
                    owners.put(path, owner);
                }
            };
        }

        @Override
        FileOwnerAttributeView owner(Path path) {
            return new FileOwnerAttributeView() {
                @Override
                public String name() {
                    return "owner";
                }

                @Override
                public UserPrincipal getOwner() {
                    return owners.getOrDefault(path, ME);  // what this process makes is its own
                }

                @Override
                public void setOwner(UserPrincipal owner) {
                    owners.put(path, owner);
                }
            };
        }

        @Override
        void createDirectory(Path path, FileAttribute<?>... attributes) throws IOException {
            List<AclEntry> acl = new ArrayList<>(inherited(path));
            Files.createDirectory(path);
            owners.put(path, ME);
            for (FileAttribute<?> attribute : attributes) {
                assertEquals("acl:acl", attribute.name());
                for (Object e : (List<?>) attribute.value()) acl.add((AclEntry) e);
            }
            acls.put(path, acl);
        }

        @Override
        UserPrincipal self() {
            return ME;
        }

        @Override
        UserPrincipal lookup(String name, boolean group) {
            return name.equals(SYSTEM.name) && !group ? SYSTEM : name.equals(ADMINS.name) && group ? ADMINS
                    : name.equals(INSTALLER.name) && !group ? INSTALLER : null;
        }

        /** A folder another account (or this one) made before the loader came. */
        void existing(Path path, UserPrincipal owner, AclEntry... acl) throws IOException {
            Files.createDirectory(path);
            owners.put(path, owner);
            acls.put(path, List.of(acl));
        }
    }

    @TempDir Path tmp;
    NtfsViews views;
    Path owned;
    Path folder;
    final byte[] jarCopy = "MZ a stand-in for Quendrax.dll".getBytes();

    @BeforeEach
    void windowsTemp() {
        views = new NtfsViews();
        // As C:\Windows\Temp: Users may add files and folders, and what they
        // make below inherits that right (CREATOR OWNER's entry is inherit-only).
        views.acls.put(tmp, List.of(
                entry(AclEntryType.ALLOW, SYSTEM, ALL, AclEntryFlag.DIRECTORY_INHERIT, AclEntryFlag.FILE_INHERIT),
                entry(AclEntryType.ALLOW, ADMINS, ALL, AclEntryFlag.DIRECTORY_INHERIT, AclEntryFlag.FILE_INHERIT),
                entry(AclEntryType.ALLOW, USERS, union(READ, ADD), AclEntryFlag.DIRECTORY_INHERIT)));
        owned = tmp.resolve("quendrax-SYSTEM");
        folder = owned.resolve("1.0.0");
    }

    static Set<AclEntryPermission> union(Set<AclEntryPermission> a, Set<AclEntryPermission> b) {
        Set<AclEntryPermission> all = EnumSet.copyOf(a);
        all.addAll(b);
        return all;
    }

    Path extract() throws IOException {
        return QuendraxLoader.extract(jarCopy, owned, folder, "Quendrax.dll", views);
    }

    @Test
    void makesTheFolderForThisAccountSystemAndAdministratorsOnly() throws IOException {
        Path target = extract();
        assertArrayEquals(jarCopy, Files.readAllBytes(target));
        assertEquals(ME, views.owners.get(owned));
        List<UserPrincipal> principals = new ArrayList<>();
        for (AclEntry e : views.acl(owned).getAcl()) {
            assertEquals(AclEntryType.ALLOW, e.type());
            assertTrue(e.flags().containsAll(EnumSet.of(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)), e.toString());
            principals.add(e.principal());
        }
        // Not Users, whose entry on the temporary folder the new one would otherwise inherit.
        assertEquals(List.of(ME, SYSTEM, ADMINS), principals);
        // And the copy is reused on the next start.
        assertEquals(target, extract());
    }

    static Stream<Arguments> existingFolders() {
        return Stream.of(
            Arguments.of("made by another account first", MALLORY,
                List.of(entry(AclEntryType.ALLOW, MALLORY, ALL)), "is owned by TILL\\mallory"),
            Arguments.of("this account's, but Users may add files", ME,
                List.of(entry(AclEntryType.ALLOW, ME, ALL), entry(AclEntryType.ALLOW, USERS, union(READ, ADD))),
                "may be changed by BUILTIN\\Users"),
            Arguments.of("this account's, but another may change its ACL", ME,
                List.of(entry(AclEntryType.ALLOW, ME, ALL),
                    entry(AclEntryType.ALLOW, MALLORY, EnumSet.of(AclEntryPermission.WRITE_ACL))),
                "may be changed by TILL\\mallory"),
            Arguments.of("this account's, another may delete what is inside", ME,
                List.of(entry(AclEntryType.ALLOW, MALLORY, EnumSet.of(AclEntryPermission.DELETE_CHILD))),
                "may be changed by TILL\\mallory"),
            Arguments.of("the Administrators', others may read", ADMINS,
                List.of(entry(AclEntryType.ALLOW, ADMINS, ALL), entry(AclEntryType.ALLOW, USERS, READ)), null),
            Arguments.of("SYSTEM's, with a deny and an inherit-only entry for others", SYSTEM,
                List.of(entry(AclEntryType.ALLOW, SYSTEM, ALL), entry(AclEntryType.DENY, USERS, ALL),
                    entry(AclEntryType.ALLOW, USERS, ADD, AclEntryFlag.INHERIT_ONLY, AclEntryFlag.FILE_INHERIT)),
                null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("existingFolders")
    void acceptsAnExistingFolderOnlyWhenNoOtherAccountOwnsOrMayChangeIt(String name, Account owner,
            List<AclEntry> acl, String refusal) throws IOException {
        views.existing(owned, owner, acl.toArray(new AclEntry[0]));
        if (refusal == null) {
            assertArrayEquals(jarCopy, Files.readAllBytes(extract()));
            assertEquals(acl, views.acl(owned).getAcl(), "an existing folder's ACL was changed");
            return;
        }
        IOException e = assertThrows(IOException.class, this::extract);
        assertTrue(e.getMessage().startsWith(owned.toString()) && e.getMessage().contains(refusal), e.getMessage());
        assertFalse(Files.exists(folder), "wrote into a folder it refused");
    }

    static final Set<AclEntryPermission> MODIFY = union(READ, EnumSet.of(AclEntryPermission.WRITE_DATA,
            AclEntryPermission.APPEND_DATA, AclEntryPermission.DELETE, AclEntryPermission.DELETE_CHILD));

    static Stream<Arguments> libraryPathFolders() {
        return Stream.of(
            Arguments.of("as System32: TrustedInstaller's, SYSTEM and Administrators modify, Users read", INSTALLER,
                List.of(entry(AclEntryType.ALLOW, INSTALLER, ALL), entry(AclEntryType.ALLOW, SYSTEM, MODIFY),
                    entry(AclEntryType.ALLOW, ADMINS, MODIFY), entry(AclEntryType.ALLOW, USERS, READ)), null),
            Arguments.of("Users may make folders in it, not files (as C:\\)", ADMINS,
                List.of(entry(AclEntryType.ALLOW, ADMINS, ALL),
                    entry(AclEntryType.ALLOW, USERS, union(READ, EnumSet.of(AclEntryPermission.APPEND_DATA)))), null),
            Arguments.of("CREATOR OWNER's entry only for what is made inside", ADMINS,
                List.of(entry(AclEntryType.ALLOW, ADMINS, ALL),
                    entry(AclEntryType.ALLOW, MALLORY, ALL, AclEntryFlag.INHERIT_ONLY, AclEntryFlag.FILE_INHERIT)), null),
            Arguments.of("a %PATH% folder Users may add files to", ADMINS,
                List.of(entry(AclEntryType.ALLOW, ADMINS, ALL), entry(AclEntryType.ALLOW, USERS, union(READ, ADD))),
                "may be changed by BUILTIN\\Users"),
            Arguments.of("another account may change its ACL", ADMINS,
                List.of(entry(AclEntryType.ALLOW, MALLORY, EnumSet.of(AclEntryPermission.WRITE_ACL))),
                "may be changed by TILL\\mallory"));
    }

    /** A folder of java.library.path (%PATH% on Windows): libraries in it are trusted only when no one else may plant one. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("libraryPathFolders")
    void aLibraryPathFolderIsTrustedOnlyWhenNoOtherAccountMayPutAFileInIt(String name, Account owner,
            List<AclEntry> acl, String refusal) throws IOException {
        Path onPath = tmp.resolve("on-path");
        views.existing(onPath, owner, acl.toArray(new AclEntry[0]));
        String why = QuendraxLoader.untrustedFolder(onPath, views);
        if (refusal == null) {
            assertEquals(null, why);
        } else {
            assertTrue(why != null && why.startsWith(onPath.toString()) && why.contains(refusal), why);
        }
    }

    @Test
    void refusesAVersionFolderAnotherAccountSlippedIn() throws IOException {
        views.existing(owned, ME, entry(AclEntryType.ALLOW, ME, ALL, AclEntryFlag.DIRECTORY_INHERIT));
        views.existing(folder, MALLORY, entry(AclEntryType.ALLOW, MALLORY, ALL));
        IOException e = assertThrows(IOException.class, this::extract);
        assertTrue(e.getMessage().contains(folder + " is owned by TILL\\mallory"), e.getMessage());
        assertFalse(Files.exists(folder.resolve("Quendrax.dll")));
    }

    @Test
    void refusesAFileOrALinkInPlaceOfTheFolder() throws IOException {
        Files.write(owned, new byte[0]);
        IOException file = assertThrows(IOException.class, this::extract);
        assertTrue(file.getMessage().contains("not a directory"), file.getMessage());
        Files.delete(owned);
        Files.createSymbolicLink(owned, Files.createDirectory(tmp.resolve("elsewhere")));
        IOException link = assertThrows(IOException.class, this::extract);
        assertTrue(link.getMessage().contains("not a directory"), link.getMessage());
    }
}
